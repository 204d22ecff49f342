#include "state/perch.hpp"

#include <fmt/format.h>

#include <charconv>
#include <system_error>

#include "base/id_validate.hpp"
#include "base/path_text.hpp"
#include "base/session_id.hpp"
#include "platform/env.hpp"
#include "platform/env_names.hpp"
#include "platform/file_io.hpp"
#include "platform/folder.hpp"
#include "platform/process.hpp"
#include "platform/process_identity.hpp"
#include "platform/stop_signals.hpp"
#include "state/registry.hpp"
#include "state/repo_history.hpp"

namespace state::perch {

Files files(std::string_view id) { return state::zibery::perch_files(id); }

Process judge(std::uint32_t pid, std::optional<std::uint64_t> start,
              std::optional<std::int64_t> written) {
    if (start)
        return platform::process_identity::is_same_process(pid, *start) ? Process::Running
                                                                        : Process::Gone;
    if (!platform::process::is_process_alive(pid)) return Process::Gone;
    // Both processes a record names ran when it was written: one that started later only got
    // the number again (a second of slack for the rounding of either time).
    if (written)
        if (const auto began = platform::process_identity::process_start_epoch(pid);
            began && *began > *written + 1)
            return Process::Gone;
    return Process::Unsure;
}

std::optional<std::uint32_t> listener(const InfoJson& record) {
    const auto pid = record.pid.number();
    // Without its start token a recorded pid may name any process that got it since.
    if (!pid || !record.pid_start) return std::nullopt;
    if (judge(*pid, record.pid_start) != Process::Running) return std::nullopt;
    return pid;
}

bool listener_runs(const InfoJson& record, std::optional<std::int64_t> written) {
    const auto pid = record.pid.number();
    return pid && judge(*pid, record.pid_start, written) != Process::Gone;
}

std::optional<std::uint32_t> running_listener(std::string_view id) {
    const Files f = files(id);
    if (!platform::file_io::entry_exists(f.ready())) return std::nullopt;
    const auto record = perch_record::read_info(f.info());
    if (!record || !listener_runs(*record, platform::file_io::mtime_epoch(f.info())))
        return std::nullopt;
    return record->pid.number();
}

std::optional<Keeper> session_process(const InfoJson& record) {
    if (!record.parent_pid || !record.parent_start) return std::nullopt;
    // A spine and its touch loop run detached: what started them is no session they end with.
    if (record.state == PerchState::Spine || record.state == PerchState::Touch) return std::nullopt;
    return Keeper{*record.parent_pid, record.parent_start, true};
}

std::optional<Keeper> gone_keeper(const InfoJson& record, std::optional<std::int64_t> written) {
    const auto gone = [&](const Keeper& k) {
        return judge(k.pid, k.start, written) == Process::Gone;
    };
    if (const auto pid = record.pid.number()) {
        if (const Keeper poll{*pid, record.pid_start, false}; gone(poll)) return poll;
        // A listener's record names its session's process exactly, or (a process that was not
        // running when the record was written, an older build's) it is not asked about.
        const auto session = session_process(record);
        if (session && gone(*session)) return session;
        return std::nullopt;
    }
    if (!record.parent_pid) return std::nullopt;
    const Keeper session{*record.parent_pid, record.parent_start, true};
    return gone(session) ? std::optional<Keeper>(session) : std::nullopt;
}

bool session_lives(const InfoJson& record, std::optional<std::int64_t> written) {
    // The Claude Code process lives as long as the session; a listener comes and goes with
    // every poll, so it speaks only for a record that names no Claude Code process.
    if (record.parent_pid)
        return judge(*record.parent_pid, record.parent_start, written) != Process::Gone;
    if (const auto pid = record.pid.number())
        return judge(*pid, record.pid_start, written) != Process::Gone;
    return true;
}

bool names_session_process(const InfoJson& record, std::uint32_t pid) {
    if (record.parent_pid != pid) return false;
    return !record.parent_start ||
           platform::process_identity::is_same_process(pid, *record.parent_start);
}

bool is_online(bool ready_present, const InfoJson* record, std::optional<std::int64_t> written) {
    return ready_present && record && !gone_keeper(*record, written);
}

namespace {

// What a perch folder tells the online questions: its ready file, its record and when that was
// written (the record is read only while the ready file is there).
struct Marked {
    bool ready = false;
    std::optional<InfoJson> record;
    std::optional<std::int64_t> written;
};

Marked marked(std::string_view id) {
    const Files f = files(id);
    Marked m;
    m.ready = platform::file_io::entry_exists(f.ready());
    if (!m.ready) return m;
    m.record = perch_record::read_info(f.info());
    if (m.record) m.written = platform::file_io::mtime_epoch(f.info());
    return m;
}

}  // namespace

bool is_online(std::string_view id) {
    const Marked m = marked(id);
    return is_online(m.ready, m.record ? &*m.record : nullptr, m.written);
}

bool is_served(bool ready_present, const InfoJson* record, std::optional<std::int64_t> written) {
    if (!ready_present || !record) return false;
    return !record->parent_pid ||
           judge(*record->parent_pid, record->parent_start, written) != Process::Gone;
}

bool is_served(std::string_view id) {
    const Marked m = marked(id);
    return is_served(m.ready, m.record ? &*m.record : nullptr, m.written);
}

namespace {

// The perch's folder, made when missing; refused when it is a symbolic link.
std::expected<void, std::string> writable_folder(const Files& f) {
    if (state::zibery::is_linked_folder(f.folder))
        return std::unexpected(fmt::format(
            "the perch folder {} is a symbolic link; zib does not follow it", f.folder.string()));
    std::error_code ec;
    fs::create_directories(f.folder, ec);
    if (ec)
        return std::unexpected(
            fmt::format("cannot create {}: {}", f.folder.string(), ec.message()));
    return {};
}

void remove_file_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

}  // namespace

std::expected<void, std::string> bring_online(std::string_view id, std::string_view mode,
                                              PerchState state, std::optional<std::uint32_t> pid,
                                              const std::optional<std::string>& session) {
    const Files f = files(id);
    if (auto folder = writable_folder(f); !folder) return folder;
    std::error_code ec;
    // A perch whose ready file appears may now be a session's: the hooks' cached "no perch"
    // answers are renewed once it is there.
    const bool was_ready = platform::file_io::entry_exists(f.ready());
    const auto parent = platform::process::get_parent_pid();
    std::optional<std::string> cwd;
    if (state == PerchState::Live) {
        if (auto here = fs::current_path(ec); !ec) cwd = base::path_text::to_forward_slash(here);
    }
    const auto written = perch_record::update_info(f.info(), [&](std::optional<InfoJson> old) {
        std::string session_id;
        if (session)
            session_id = *session;
        else if (auto env = platform::env::get(platform::env_name::ZIB_SESSION_ID))
            session_id = *env;
        else if (old && !old->session_id.empty())
            session_id = old->session_id;
        else
            session_id = base::session_id::new_session_id();
        InfoJson info = InfoJson::create(std::string(id), std::string(mode), pid.value_or(0),
                                         session_id, state, parent, cwd);
        // Never the Claude Code process itself: `stop` and clean-up end the recorded process.
        if (!pid) info.pid = perch_record::PidValue::Text("BUSY");
        if (old) {
            info.parent_id = old->parent_id;
            info.agent_id = old->agent_id;
            info.project_history = old->project_history;
        }
        return std::optional<InfoJson>(std::move(info));
    });
    if (!written)
        return std::unexpected(
            fmt::format("cannot write the perch record of {}: {}", id, written.error()));
    if (auto r = platform::file_io::atomic_write_string(f.ready(), ""); !r)
        return std::unexpected(fmt::format("cannot write the ready file of {}: {}", id, r.error()));
    if (!was_ready) perch_record::note_perches_changed(f.folder.parent_path());
    // Online again: the note of an earlier session's end no longer applies.
    remove_file_quietly(f.session_ended());
    state::repo_history::append_project_history(id,
                                                state::repo_history::derive_current_repo_names());
    return {};
}

std::expected<void, std::string> claim(std::string_view id, PerchState role,
                                       const Refusal& refuse) {
    const Files f = files(id);
    if (auto folder = writable_folder(f); !folder) return folder;
    std::optional<std::string> refused;
    const auto written = perch_record::update_info(
        f.info(), [&](std::optional<InfoJson> current) -> std::optional<InfoJson> {
            if (current) {
                refused = refuse(*current);
                return std::nullopt;
            }
            InfoJson claimed =
                InfoJson::create(std::string(id), "listen", 0, base::session_id::new_session_id(),
                                 role, std::nullopt, std::nullopt);
            claimed.pid = perch_record::PidValue::Text("BUSY");
            return claimed;
        });
    if (!written)
        return std::unexpected(
            fmt::format("cannot write the perch record of {}: {}", id, written.error()));
    if (refused) return std::unexpected(*refused);
    return {};
}

std::expected<void, std::string> take_offline(const fs::path& perch_folder) {
    std::expected<void, std::string> result;
    // Through a link the files of another perch, or of any folder, would go.
    if (state::zibery::is_linked_folder(perch_folder)) return result;
    const Files f{perch_folder};
    for (const fs::path& path :
         {f.ready(), f.poison(), f.idle_ready(), f.has_messages(), f.session_ended()}) {
        std::error_code ec, left_ec;
        fs::remove(path, ec);
        // A marker that is gone is what was asked for, however it went.
        if (ec && result && fs::exists(fs::symlink_status(path, left_ec)))
            result = std::unexpected(
                fmt::format("cannot remove {}: {}", base::path_text::to_utf8(path), ec.message()));
    }

    if (state::zibery::is_linked_folder(f.inbox())) return result;
    const auto entries = platform::folder::list(f.inbox());
    if (!entries) return result;
    for (const auto& entry : *entries) {
        if (entry.name.extension() != ".msg") continue;
        // Files only: a folder named like a message stays.
        if (entry.folder && !entry.link) continue;
        remove_file_quietly(f.inbox() / entry.name);
    }
    return result;
}

std::expected<void, std::string> end_with_session(const fs::path& perch_folder) {
    // A perch already offline (stopped on purpose) stays stopped: only what the end takes
    // offline comes back with the session.
    const bool was_online = platform::file_io::entry_exists(Files{perch_folder}.ready());
    auto offline = take_offline(perch_folder);
    if (!was_online || state::zibery::is_linked_folder(perch_folder)) return offline;
    // Noted after the ready file went: a note without it is what a resumed session looks for.
    if (auto noted =
            platform::file_io::atomic_write_string(Files{perch_folder}.session_ended(), "");
        !noted && offline)
        return std::unexpected(fmt::format("cannot note the session's end in {}: {}",
                                           base::path_text::to_utf8(perch_folder), noted.error()));
    return offline;
}

bool ended_with_session(const fs::path& perch_folder) {
    return platform::file_io::entry_exists(Files{perch_folder}.session_ended());
}

void request_stop(const fs::path& perch_folder) {
    if (state::zibery::is_linked_folder(perch_folder)) return;
    (void)platform::file_io::atomic_write_string(
        Files{perch_folder}.stop_request(),
        std::to_string(platform::process_identity::start_clock_now()));
}

bool stop_requested_since(const fs::path& perch_folder, std::uint64_t start_token) {
    if (start_token == 0) return false;
    const auto text = platform::file_io::read_regular_file(Files{perch_folder}.stop_request(), 64,
                                                           platform::file_io::Links::Refuse);
    if (!text) return false;
    std::uint64_t at = 0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), at);
    if (ec != std::errc() || end != text->data() + text->size()) return false;
    // The same tick counts as after the start: a stop is never missed for it.
    return at >= start_token;
}

std::optional<std::uint32_t> stop_poll(const fs::path& perch_folder, std::string_view id) {
    request_stop(perch_folder);
    const auto record = perch_record::read_info(Files{perch_folder}.info());
    if (!record) return std::nullopt;
    const auto pid = listener(*record);
    if (pid) platform::stop_signals::stop_process(*pid, platform::stop_signals::kTeardownGrace);
    // A newer listener's row names another process and survives.
    if (const auto recorded = record->pid.number();
        recorded && base::id_validate::validate_agent_id(id))
        (void)state::registry::unregister_if_pid(id, *recorded, perch_folder.parent_path());
    return pid;
}

std::expected<void, std::string> adopt_session(const fs::path& perch_folder,
                                               const std::optional<std::string>& session_id) {
    const auto claude = platform::process::get_parent_pid();
    const auto token = claude ? platform::process_identity::start_token(*claude) : std::nullopt;
    const auto done = edit_record(perch_folder, [&](InfoJson& record) {
        if (claude) {
            record.parent_pid = claude;
            record.parent_start = token;
        }
        if (session_id) record.session_id = *session_id;
        return true;
    });
    if (!done) return std::unexpected(done.error());
    return {};
}

Return return_decision(bool ready_present, bool ended, const InfoJson& record,
                       std::optional<std::uint32_t> claude, std::optional<std::int64_t> written) {
    if (!ready_present) return ended ? Return::Back : Return::Stopped;
    if (claude && names_session_process(record, *claude)) return Return::Kept;
    // The same session open in a second process: the first one keeps what it holds, and only
    // its own end takes it.
    if (record.parent_pid &&
        judge(*record.parent_pid, record.parent_start, written) != Process::Gone)
        return Return::Held;
    return Return::Adopted;
}

std::expected<Return, std::string> return_to_session(const fs::path& perch_folder,
                                                     const std::string& session_id) {
    const Files f{perch_folder};
    if (state::zibery::is_linked_folder(perch_folder)) return Return::Stopped;
    const auto claude = platform::process::get_parent_pid();
    const auto token = claude ? platform::process_identity::start_token(*claude) : std::nullopt;
    Return decision = Return::Stopped;
    const auto done = edit_record(perch_folder, [&](InfoJson& record) {
        decision = return_decision(platform::file_io::entry_exists(f.ready()),
                                   ended_with_session(perch_folder), record, claude,
                                   platform::file_io::mtime_epoch(f.info()));
        if (decision != Return::Adopted && decision != Return::Back) return false;
        if (claude) {
            record.parent_pid = claude;
            record.parent_start = token;
        }
        record.session_id = session_id;
        // A poll that died with the session is no listener to wait for.
        if (const auto pid = record.pid.number();
            pid && judge(*pid, record.pid_start) == Process::Gone) {
            record.pid = perch_record::PidValue::Text("BUSY");
            record.pid_start.reset();
        }
        return true;
    });
    if (!done) return std::unexpected(done.error());
    if (decision == Return::Back) {
        if (auto r = platform::file_io::atomic_write_string(f.ready(), ""); !r)
            return std::unexpected(
                fmt::format("cannot write {}: {}", base::path_text::to_utf8(f.ready()), r.error()));
        remove_file_quietly(f.session_ended());
        perch_record::note_perches_changed(perch_folder.parent_path());
    }
    return decision;
}

std::expected<bool, std::string> edit_record(const fs::path& perch_folder,
                                             const std::function<bool(InfoJson&)>& change) {
    return perch_record::edit_info(Files{perch_folder}.info(), change);
}

}  // namespace state::perch
