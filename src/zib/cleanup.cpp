#include "zib/cleanup.hpp"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "common/env.hpp"
#include "common/eprint.hpp"
#include "common/hook_output.hpp"
#include "common/id_validate.hpp"
#include "common/json.hpp"
#include "common/perches.hpp"
#include "common/process_identity.hpp"
#include "common/spool.hpp"
#include "common/this_process.hpp"
#include "common/types.hpp"
#include "common/utf8.hpp"
#include "common/win_spawn.hpp"
#include "common/zibery.hpp"

namespace zib::cleanup {
namespace fs = std::filesystem;

namespace {

void remove_file_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

// The compact member every record writer produces: "session_id":"<id>", the id written the
// way JSON writes a string.
std::string compact_session_pair(std::string_view session_id) {
    return "\"session_id\":" + common::json::dump(std::string(session_id));
}

// The record's own top-level session_id equals the session. Text that is not a JSON object
// proves nothing, so it is never taken as a match.
bool record_names_session(std::string_view text, std::string_view session_id) {
    if (text.find(compact_session_pair(session_id)) == std::string_view::npos) return false;
    const auto record = common::json::parse(text);
    if (!record) return false;
    return common::json::text_member(*record, "session_id") == session_id;
}

// Undelivered rows waiting in the perch's spool. Anything that cannot be counted for sure is
// reported as waiting, so that nothing unread is deleted on a guess.
std::int64_t undelivered_rows(const fs::path& folder, const std::string& name) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(folder / "spool.db", ec))) return 0;
    if (!common::id_validate::validate_agent_id(name)) return -1;
    auto count = common::spool::pending_count(name, folder.parent_path());
    if (!count) return -1;
    return *count;
}

}  // namespace

namespace {

void wait_for_exit(std::uint32_t pid, std::chrono::milliseconds limit) {
    if (pid == common::this_process::pid()) return;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (common::types::is_process_alive(pid) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace

void soft_stop_perch(const fs::path& perch_folder, std::string_view /*perch_id*/) {
    for (const char* marker : {"ready", "poison", ".idle-ready", ".has-messages"})
        remove_file_quietly(perch_folder / marker);

    std::error_code ec;
    fs::directory_iterator it(perch_folder / "inbox", ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path& entry = it->path();
        if (entry.extension() != ".msg") continue;
        // Files only: a folder named like a message stays.
        std::error_code type_ec;
        const auto status = fs::symlink_status(entry, type_ec);
        if (type_ec || fs::is_directory(status)) continue;
        remove_file_quietly(entry);
    }
}

void cleanup_session(const std::optional<std::string>& session_id) {
    std::string session;
    if (session_id)
        session = *session_id;
    else if (auto from_env = common::env::get("ZIB_SESSION_ID", common::env::Empty::Set))
        session = std::move(*from_env);
    else
        session = common::zibery::unique_token();

    common::hook_output::clear_session_cache();

    const auto perches = common::perches::walk();
    if (!perches) return;
    for (const auto& perch : *perches) {
        // An unreadable record (a FIFO, a huge file) has no text and so matches no session.
        if (!record_names_session(perch.text, session)) continue;
        const fs::path& folder = perch.folder;
        std::error_code entry_ec;

        const std::string name = common::utf8::lossy(perch.name);
        const auto& record = perch.record;
        if (record && record->state == common::types::PerchState::Psyche) continue;

        // Only the poll that wrote the record is ended, never whoever holds its pid now.
        const auto pid =
            record ? common::process_identity::recorded_zib_process(*record) : std::nullopt;
        if (pid) common::win_spawn::terminate_pid(*pid);

        const bool disposable = !record || record->state == common::types::PerchState::Working;
        // A poll spools the frames still queued for it while it ends: let it finish before
        // its spool is counted, or the folder could go with them.
        if (disposable && pid) wait_for_exit(*pid, std::chrono::seconds(2));
        if (!disposable) {
            soft_stop_perch(folder, name);
        } else if (const auto waiting = undelivered_rows(folder, name); waiting != 0) {
            // Unread messages outlive the clean-up: keep the folder, only take it offline.
            soft_stop_perch(folder, name);
            common::eprint_warning(
                waiting > 0
                    ? fmt::format("kept perch {}: its spool holds {} undelivered message(s); "
                                  "soft-stopped instead of removed",
                                  name, waiting)
                    : fmt::format("kept perch {}: its spool could not be checked for undelivered "
                                  "messages; soft-stopped instead of removed",
                                  name));
        } else {
            fs::remove_all(folder, entry_ec);
        }
        common::eprint_status("\u2716", fmt::format("CLEANED:{} (session cleanup)", name));
    }
}

}  // namespace zib::cleanup
