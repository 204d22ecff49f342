#pragma once
// Real perch folders for the clean-up, lookup and perch-command tests (a real process to record
// in them: sleeper.hpp).
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "live/history.hpp"
#include "platform/local_time.hpp"
#include "state/perch.hpp"
#include "state/perch_record.hpp"
#include "state/spool.hpp"
#include "state/zibery.hpp"
#include "support/test_support.hpp"

namespace perchtest {

namespace fs = std::filesystem;

struct PerchSpec {
    std::string id = "";
    std::string state = "listener";
    std::string session = "";
    // JSON text of the pid value; the default names no process and is never signalled.
    std::string pid = "4294967295";
    bool ready = true;
    std::optional<std::uint32_t> parent_pid = std::nullopt;
    std::string started = "2026-01-01 00:00:00 PST";
    // JSON text of the pid's start token; empty leaves it out, as older records do.
    std::string pid_start = "";
    std::string extra = "";  // more members, written after the known ones (",\"k\":1")
};

inline std::string record_text(const PerchSpec& p) {
    std::string text = "{\"zib_id\":\"" + p.id + "\",\"started\":\"" + p.started +
                       "\",\"mode\":\"listen\",\"pid\":" + p.pid + ",\"session_id\":\"" +
                       p.session + "\",\"state\":\"" + p.state + "\"";
    if (p.parent_pid) text += ",\"parent_pid\":" + std::to_string(*p.parent_pid);
    if (!p.pid_start.empty()) text += ",\"pid_start\":" + p.pid_start;
    return text + p.extra + "}";
}

// Writes <zibery>/<id>/info.json (compact) and, when asked, the ready file.
inline fs::path make_perch(const PerchSpec& p) {
    const fs::path dir = state::zibery::perch_dir(p.id);
    testsupport::write_file(dir / "info.json", record_text(p));
    if (p.ready) testsupport::write_file(dir / "ready", "");
    return dir;
}

inline fs::path make_perch_raw(const std::string& id, const std::string& record,
                               bool ready = true) {
    const fs::path dir = state::zibery::perch_dir(id);
    testsupport::write_file(dir / "info.json", record);
    if (ready) testsupport::write_file(dir / "ready", "");
    return dir;
}

inline bool present(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// The record time of a perch written now, as a poll writes it.
// The process a perch's record names while it is still the one that wrote the record: nothing
// once it has ended (however its pid was reused since) or without a usable record.
inline std::optional<std::uint32_t> recorded_process(const fs::path& perch_folder) {
    const auto info = state::perch_record::read_info(perch_folder / "info.json");
    return info ? state::perch::listener(*info) : std::nullopt;
}

inline std::string started_now() { return platform::local_time::format_timestamp(); }

// The line of `id` in a listing (`list`, `live list`), or "" when it is not listed.
inline std::string line_of(const std::string& out, const std::string& id) {
    std::size_t pos = 0;
    while (pos < out.size()) {
        const auto end = out.find('\n', pos);
        const std::string line = out.substr(pos, end - pos);
        if (line.starts_with(id + " ")) return line;
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    return "";
}

// The rows waiting in the spool of `id`, without the warning a machine without git gets from
// the psyche (the Wine prefix has no git): what the tests of the psyche's answers look at.
inline std::vector<state::spool::SpoolRow> spool_rows(const std::string& id,
                                                      const fs::path& zibery) {
    auto rows = state::spool::peek_all(id, zibery).value_or(std::vector<state::spool::SpoolRow>{});
    std::erase_if(rows,
                  [](const auto& row) { return row.body == live::history::kMissingGitWarning; });
    return rows;
}

}  // namespace perchtest
