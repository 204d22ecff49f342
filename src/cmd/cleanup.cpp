#include "cmd/cleanup.hpp"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <thread>

#include "base/eprint.hpp"
#include "base/id_validate.hpp"
#include "base/json.hpp"
#include "base/path_text.hpp"
#include "base/utf8.hpp"
#include "platform/env.hpp"
#include "platform/env_names.hpp"
#include "platform/file_io.hpp"
#include "platform/process.hpp"
#include "platform/process_identity.hpp"
#include "platform/stop_signals.hpp"
#include "platform/this_process.hpp"
#include "state/perch.hpp"
#include "state/perch_record.hpp"
#include "state/perches.hpp"
#include "state/session_lookup.hpp"
#include "state/spool.hpp"
#include "state/zibery.hpp"

namespace cmd::cleanup {
namespace fs = std::filesystem;

namespace {

// The compact member every record writer produces: "session_id":"<id>", the id written the
// way JSON writes a string.
std::string compact_session_pair(std::string_view session_id) {
    return "\"session_id\":" + base::json::dump(std::string(session_id));
}

// The record's own top-level session_id equals the session. Text that is not a JSON object
// proves nothing, so it is never taken as a match.
bool record_names_session(std::string_view text, std::string_view session_id) {
    if (text.find(compact_session_pair(session_id)) == std::string_view::npos) return false;
    const auto record = base::json::parse(text);
    if (!record) return false;
    return base::json::text_member(*record, "session_id") == session_id;
}

// Undelivered rows waiting in the perch's spool. Anything that cannot be counted for sure is
// reported as waiting, so that nothing unread is deleted on a guess.
std::int64_t undelivered_rows(const fs::path& folder, const std::string& name) {
    if (!platform::file_io::entry_exists(state::zibery::PerchFiles{folder}.spool())) return 0;
    if (!base::id_validate::validate_agent_id(name)) return -1;
    auto count = state::spool::pending_count(name, folder.parent_path());
    if (!count) return -1;
    return *count;
}

}  // namespace

namespace {

void wait_for_exit(std::uint32_t pid, std::chrono::milliseconds limit) {
    if (pid == platform::this_process::pid()) return;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (platform::process::is_process_alive(pid) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace

void cleanup_session(const std::optional<std::string>& session_id) {
    std::string session;
    if (session_id)
        session = *session_id;
    else if (auto from_env =
                 platform::env::get(platform::env_name::ZIB_SESSION_ID, platform::env::Empty::Set))
        session = std::move(*from_env);
    else
        session = state::zibery::unique_token();

    state::session_lookup::clear_session_cache();

    const auto perches = state::perches::walk();
    if (!perches) return;
    for (const auto& perch : *perches) {
        // An unreadable record (a FIFO, a huge file) has no text and so matches no session; a
        // link is read through for nothing.
        if (!record_names_session(perch.text, session)) continue;
        const fs::path& folder = perch.folder;
        std::error_code entry_ec;

        const std::string name = base::utf8::lossy(perch.name);
        const auto& record = perch.record;
        if (record && record->state == state::perch_record::PerchState::Psyche) continue;

        // Only the poll that wrote the record is ended, never whoever holds its pid now.
        const auto pid = state::perch::stop_poll(folder, name);

        const bool disposable =
            !record || record->state == state::perch_record::PerchState::Working;
        // A poll spools the frames still queued for it while it ends: let it finish before
        // its spool is counted, or the folder could go with them.
        if (disposable && pid) wait_for_exit(*pid, std::chrono::seconds(2));
        if (!disposable) {
            state::perch::take_offline(folder);
        } else if (const auto waiting = undelivered_rows(folder, name); waiting != 0) {
            // Unread messages outlive the clean-up: keep the folder, only take it offline.
            state::perch::take_offline(folder);
            base::eprint_warning(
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
        base::eprint_status("\u2716", fmt::format("CLEANED:{} (session cleanup)", name));
    }
}

}  // namespace cmd::cleanup
