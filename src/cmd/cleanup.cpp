#include "cmd/cleanup.hpp"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "base/eprint.hpp"
#include "base/error.hpp"
#include "base/id_validate.hpp"
#include "base/json.hpp"
#include "base/path_text.hpp"
#include "base/utf8.hpp"
#include "platform/env.hpp"
#include "platform/env_names.hpp"
#include "platform/file_io.hpp"
#include "platform/folder.hpp"
#include "platform/process.hpp"
#include "platform/this_process.hpp"
#include "state/db.hpp"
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

// What came of removing a disposable perch's folder.
struct Removal {
    // Messages waiting in its spool, for which the folder was kept: -1 when they could not be
    // counted for sure, so that nothing unread is deleted on a guess.
    std::int64_t waiting = 0;
    // Where messages that came while the folder was being removed wait, when the folder could
    // not be put back.
    std::optional<fs::path> kept_aside{};
    // Why the folder stayed although nothing waits in it (it could not be moved away).
    std::string in_use{};
};

// Messages waiting in the spool file `spool`; -1 when that cannot be told.
std::int64_t waiting_in(const fs::path& spool) {
    const auto count = state::spool::pending_count_in(spool);
    return count ? *count : -1;
}

// A name in the zibery folder that no perch can have, for the folder of `name` on its way out.
fs::path aside_name(const fs::path& folder, const std::string& name) {
    return folder.parent_path() /
           base::path_text::from_utf8("." + name + ".removed-" + state::zibery::unique_token());
}

// Removes the folder of a disposable perch unless messages wait in its spool. The count and the
// move that takes the folder from its name happen under the spool's write lock, the lock every
// sender takes to keep a row: a sender that held it kept its row before the count, and one that
// waits for it finds the spool moved and keeps its row at the perch's name instead.
Removal remove_unless_waiting(const fs::path& folder, const std::string& name) {
    const fs::path spool = state::perch::Files{folder}.spool();
    std::error_code ec;
    // No sender can name a perch whose id is not one.
    if (!base::id_validate::validate_agent_id(name)) {
        if (platform::file_io::entry_exists(spool)) return {-1};
        (void)platform::folder::remove_tree(folder);
        return {};
    }
    const fs::path aside = aside_name(folder, name);
    bool moved = false;
    {
        // Made when missing: a sender making it at the same moment makes the same one.
        auto conn = state::spool::open_spool(name, folder.parent_path());
        if (!conn) return {-1};
        const auto lock = state::db::ImmediateTransaction::begin(*conn);
        if (!lock) return {-1};
        if (const auto waiting = waiting_in(spool); waiting != 0) return {waiting};
        fs::rename(folder, aside, ec);
        moved = !ec;
    }
    if (!moved) {
        // An open file holds its folder where it is (Windows): it moves once the spool is
        // closed, and then no process has the spool open, so one more look is the last word.
        fs::rename(folder, aside, ec);
        if (ec) return {0, std::nullopt, ec.message()};
        const fs::path aside_spool = state::perch::Files{aside}.spool();
        if (const auto waiting = waiting_in(aside_spool); waiting != 0) {
            fs::rename(aside, folder, ec);
            if (ec) return {waiting, aside};
            return {waiting};
        }
    }
    (void)platform::folder::remove_tree(aside);
    return {};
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

void cleanup_session(const std::optional<std::string>& session_id, bool session_end) {
    std::string session;
    if (session_id)
        session = *session_id;
    else if (auto from_env =
                 platform::env::get(platform::env_name::ZIB_SESSION_ID, platform::env::Empty::Set))
        session = std::move(*from_env);
    else
        session = state::zibery::unique_token();

    state::session_lookup::clear_session_cache();
    // The Claude Code process whose end this is, found before any perch is looked at.
    const auto ending = session_end ? platform::process::get_parent_pid() : std::nullopt;
    const auto held_elsewhere = [&](const state::perch_record::InfoJson& record,
                                    const fs::path& folder) {
        if (!ending || !record.parent_pid || state::perch::names_session_process(record, *ending))
            return false;
        return state::perch::judge(
                   *record.parent_pid, record.parent_start,
                   platform::file_io::mtime_epoch(state::perch::Files{folder}.info())) !=
               state::perch::Process::Gone;
    };
    const auto offline = [&](const fs::path& folder) {
        (void)(session_end ? state::perch::end_with_session(folder)
                           : state::perch::take_offline(folder));
    };

    const auto perches = state::perches::walk();
    // A session whose perches cannot be looked at is not cleaned up: never say it was.
    if (!perches) base::stop(perches.error());
    for (const auto& perch : *perches) {
        // An unreadable record (a FIFO, a huge file) has no text and so matches no session; a
        // link is read through for nothing.
        if (!record_names_session(perch.text, session)) continue;
        const fs::path& folder = perch.folder;

        const std::string name = base::utf8::lossy(perch.name);
        const auto& record = perch.record;
        if (record && record->state == state::perch_record::PerchState::Psyche) continue;
        if (record && held_elsewhere(*record, folder)) continue;

        // Only the poll that wrote the record is ended, never whoever holds its pid now.
        const auto pid = state::perch::stop_poll(folder, name);

        const bool disposable =
            !record || record->state == state::perch_record::PerchState::Working;
        // A poll spools the frames still queued for it while it ends: let it finish before
        // its spool is counted, or the folder could go with them.
        if (disposable && pid) wait_for_exit(*pid, std::chrono::seconds(2));
        if (!disposable) {
            offline(folder);
        } else if (const auto removal = remove_unless_waiting(folder, name); removal.kept_aside) {
            base::eprint_warning(
                fmt::format("perch {}: {} message(s) came while it was removed; they wait in {}",
                            name, removal.waiting, base::path_text::to_utf8(*removal.kept_aside)));
        } else if (!removal.in_use.empty()) {
            offline(folder);
            base::eprint_warning(
                fmt::format("kept perch {}: its folder could not be moved away "
                            "({}); soft-stopped instead of removed",
                            name, removal.in_use));
        } else if (removal.waiting != 0) {
            // Unread messages outlive the clean-up: keep the folder, only take it offline.
            offline(folder);
            base::eprint_warning(
                removal.waiting > 0
                    ? fmt::format("kept perch {}: its spool holds {} undelivered message(s); "
                                  "soft-stopped instead of removed",
                                  name, removal.waiting)
                    : fmt::format("kept perch {}: its spool could not be checked for undelivered "
                                  "messages; soft-stopped instead of removed",
                                  name));
        }
        base::eprint_status("\u2716", fmt::format("CLEANED:{} (session cleanup)", name));
    }
}

}  // namespace cmd::cleanup
