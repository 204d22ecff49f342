// The psyche wrapper's state, its loop and the end of the process.
#include "live/wrapper/wrapper.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "base/error.hpp"
#include "base/id_validate.hpp"
#include "base/path_text.hpp"
#include "base/session_id.hpp"
#include "base/utf8.hpp"
#include "cmd/cleanup.hpp"
#include "cmd/poll.hpp"
#include "cmd/send.hpp"
#include "live/history.hpp"
#include "live/wrapper/host_limits.hpp"
#include "live/wrapper/lifecycle.hpp"
#include "live/wrapper/psyche_md.hpp"
#include "messaging/delivery.hpp"
#include "messaging/event.hpp"
#include "platform/env.hpp"
#include "platform/env_names.hpp"
#include "platform/file_io.hpp"
#include "platform/handoff.hpp"
#include "platform/self_exe.hpp"
#include "platform/spawn.hpp"
#include "state/installed_build.hpp"
#include "state/spool.hpp"
#include "state/wrapper_state.hpp"
#include "state/zibery.hpp"

namespace live::wrapper {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint32_t MAX_CONSECUTIVE_EMPTY_EXITS = 3;
constexpr auto kDailyRefresh = std::chrono::seconds(86400);

bool ready_exists(std::string_view id) {
    std::error_code ec;
    return fs::exists(state::zibery::ready_file(id), ec);
}

}  // namespace

bool daily_refresh_due(std::chrono::seconds since_fresh_launch) {
    return since_fresh_launch > kDailyRefresh;
}

std::string reply_target(std::string_view msg, std::string_view self_id,
                         std::string_view psyche_id) {
    const auto from = messaging::event::parse_event_from_attr(msg);
    // A sender the psyche names itself, or one no perch could be built for, gets nothing
    // back: the Self hears of it instead.
    if (from && base::id_validate::validate_agent_id(*from) && *from != psyche_id) return *from;
    return std::string(self_id);
}

bool is_pulse(std::string_view msg) {
    std::size_t begin = 0;
    while (begin <= msg.size()) {
        const std::size_t end = msg.find('\n', begin);
        const std::string_view line =
            msg.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
        if (base::utf8::trim_ascii(line).starts_with("PULSE_TRIGGER")) return true;
        if (end == std::string_view::npos) break;
        begin = end + 1;
    }
    return false;
}

WrapperState::WrapperState(std::string self_id_arg, std::uint64_t period_arg, std::uint32_t gen_arg,
                           std::string session_name_arg)
    : self_id(std::move(self_id_arg)),
      psyche_id(state::zibery::psyche_id(self_id)),
      period(period_arg),
      gen(gen_arg),
      session_name(std::move(session_name_arg)),
      log_path(state::zibery::wrapper_log_file(self_id)),
      exe(platform::self_exe::path_or_name()),
      last_fresh_launch(Clock::now()) {
    // Only a successor started by a hand-off takes the file: a cold start must never resume
    // a session some earlier wrapper left behind.
    if (platform::env::get(platform::env_name::KVR_WRAPPER_HANDOFF) == "1") {
        if (auto state = state::wrapper_state::load_and_delete(
                state::zibery::wrapper_handoff_file(self_id))) {
            session_uuid = state->session_uuid;
            gen = state->gen;
            last_fresh_launch = lifecycle::epoch_to_instant(state->last_fresh_launch_epoch);
            hydrated_from_handoff = true;
            generation_claimed_ = true;
        }
    }
}

void WrapperState::record_generation_in_history() const {
    live::history::record_generation(self_id, gen, session_name);
}

void WrapperState::init_session() {
    // The launcher chose the first generation of this process; later fresh sessions move on.
    if (generation_claimed_) ++gen;
    generation_claimed_ = true;
    session_uuid = base::session_id::new_session_id();
    const auto result = claude::run(
        cli_binary, claude::fresh_session_args(session_uuid, session_name), psyche_md());
    if (result.spawn_error)
        log(fmt::format("[PSYCHE] fresh session spawn FAILED: {}", *result.spawn_error));
    else if (result.timed_out)
        log(fmt::format("[PSYCHE] fresh session timed out after {}s; process group ended",
                        host_limits::claude_time_limit().count()));
    log(fmt::format("[PSYCHE] fresh session {} gen={} exit={}", session_uuid, gen,
                    result.exit_code));
    record_generation_in_history();
}

claude::RunResult WrapperState::resume_with(const std::string& program,
                                            std::string_view text) const {
    std::string input(text);
    input += compose_passive_context();
    auto result = claude::run(program, claude::resume_args(session_uuid), input);
    if (result.spawn_error)
        log(fmt::format("[PSYCHE] {} spawn FAILED: {}", program, *result.spawn_error));
    else if (result.timed_out)
        log(fmt::format("[PSYCHE] {} timed out after {}s; process group ended", program,
                        host_limits::claude_time_limit().count()));
    else
        log(fmt::format("[PSYCHE] {} turn exit={} answer_bytes={}", program, result.exit_code,
                        result.answer ? result.answer->size() : 0));
    last_turn_ran_ = result.ran_ok();
    return result;
}

std::optional<std::string> WrapperState::resume_session_checked(std::string_view text) const {
    return resume_with(cli_binary, text).answer;
}

std::pair<std::optional<std::string>, int> WrapperState::resume_session_with_exit(
    std::string_view text) const {
    auto result = resume_with(cli_binary, text);
    return {std::move(result.answer),
            result.ran_ok() ? 0 : (result.exit_code == 0 ? -1 : result.exit_code)};
}

bool WrapperState::final_session(std::string_view envelope) const {
    const auto result = claude::run(cli_binary, claude::resume_args(session_uuid), envelope);
    if (result.spawn_error)
        log(fmt::format("[PSYCHE] final session spawn FAILED: {}", *result.spawn_error));
    else if (result.timed_out)
        log(fmt::format("[PSYCHE] final session timed out after {}s; process group ended",
                        host_limits::claude_time_limit().count()));
    log(fmt::format("[PSYCHE] final session exit={}", result.exit_code));
    log("wrapper exiting");
    return true;
}

void WrapperState::handle_pulse_trigger_recovery(std::string_view text) {
    // First a plain retry (a busy or briefly failing host), then the alternative program,
    // then a fresh session in case the old one cannot be resumed at all.
    if (last_turn_ran_) {
        log("[RECOVERY] pulse turn ran with nothing to say; nothing to recover");
        return;
    }
    log(fmt::format("[RECOVERY] pulse got no answer; tier 1: retrying with {}", cli_binary));
    if (resume_with(cli_binary, text).ran_ok()) {
        log("[RECOVERY] tier 1 succeeded");
        return;
    }
    if (cli_binary != "ccs") {
        log("[RECOVERY] tier 2: resuming with ccs");
        if (resume_with("ccs", text).ran_ok()) {
            cli_binary = "ccs";
            log("[RECOVERY] tier 2 succeeded; using ccs from now on");
            return;
        }
    }
    log("[RECOVERY] tier 3: starting a fresh session");
    init_session();
    last_fresh_launch = Clock::now();
}

void WrapperState::deliver_markers(std::string_view msg, std::string_view response) const {
    for (const auto& marker : claude::parse_markers(response)) {
        if (marker.type == "REPLY") {
            const auto target = reply_target(msg, self_id, psyche_id);
            log(fmt::format("[MARKER] REPLY to {}: {} chars", target, marker.content.size()));
            messaging::delivery::deliver_body(target, psyche_id, marker.content);
        } else if (marker.type == "NOTIFY") {
            log(fmt::format("[MARKER] NOTIFY to {}: {} chars", self_id, marker.content.size()));
            messaging::delivery::deliver_body(self_id, psyche_id, marker.content);
        } else {
            log(fmt::format("[MARKER] unknown marker type: {}", marker.type));
        }
    }
}

void WrapperState::drain_stale_init_signoffs() const {
    const auto rows = state::spool::peek_all(psyche_id, state::zibery::zibery_dir());
    if (!rows) return;
    std::vector<std::int64_t> ids;
    for (const auto& row : *rows)
        if (messaging::event::is_init_signoff_envelope(row.body)) ids.push_back(row.id);
    if (ids.empty()) return;
    (void)state::spool::mark_delivered(psyche_id, ids, state::zibery::zibery_dir());
    log(fmt::format("discarded {} stale INIT_SIGNOFF(s) from spool for {}", ids.size(), psyche_id));
}

bool WrapperState::take_pending_signoff() const {
    const auto rows = state::spool::peek_all(psyche_id, state::zibery::zibery_dir());
    if (!rows) return false;
    for (const auto& row : *rows) {
        if (!messaging::event::is_init_signoff_envelope(row.body)) continue;
        if (!state::spool::mark_delivered(psyche_id, {row.id}, state::zibery::zibery_dir()))
            return false;
        log("INIT_SIGNOFF waiting in spool at loop end — running final session");
        final_session(row.body);
        return true;
    }
    return false;
}

void WrapperState::perform_wrapper_handoff(const fs::path& target) {
    const fs::path state_file = state::zibery::wrapper_handoff_file(self_id);
    const state::wrapper_state::WrapperHandoffState state{
        .session_uuid = session_uuid,
        .gen = gen,
        .last_fresh_launch_epoch = lifecycle::instant_to_epoch(last_fresh_launch)};
    if (auto w = state::wrapper_state::write_atomic(state_file, state); !w)
        log(fmt::format("HANDOFF wrapper: state write failed: {}", w.error()));

    const std::vector<std::string> args = {
        "_psyche-wrapper",   "--",        self_id, std::to_string(period),
        std::to_string(gen), session_name};
    const auto env = platform::env::edited(platform::env::snapshot(), {},
                                           {{platform::env_name::KVR_WRAPPER_HANDOFF, "1"}});
    const auto pid = platform::spawn::spawn_detached_no_inherit(target.string(), args, env);
    if (!pid) {
        log("HANDOFF wrapper: spawn_detached returned err");
        // A later cold start must not resume this session from a stale file.
        std::error_code ec;
        fs::remove(state_file, ec);
        return;
    }
    const fs::path pid_file = state::zibery::wrapper_pid_file(self_id);
    // Replaced whole: a reader sees the old pid or the new one, never a part.
    if (auto w = platform::file_io::atomic_write_string(pid_file, std::to_string(*pid)); !w)
        log(fmt::format("HANDOFF wrapper: failed to update pid file {}: {}",
                        base::path_text::to_utf8(pid_file), w.error()));
    log(fmt::format("HANDOFF wrapper: new pid={}, exiting", *pid));
    std::exit(0);
}

void WrapperState::cleanup() {
    cmd::cleanup::soft_stop_perch(state::zibery::perch_dir(psyche_id), psyche_id);
    log("cleanup: psyche perch taken offline");
}

void WrapperState::dispatch_force(const std::string& prior_uuid, bool forward_to_self,
                                  const std::string& source) const {
    fire_echo_commune_force(prior_uuid, forward_to_self, source);
}

FileDropOutcome WrapperState::dispatch_drop(const std::string& kind,
                                            const std::string& path) const {
    return process_file_drop(kind, path);
}

void WrapperState::run() {
    bool final_turn_done = false;
    bool orphaned = false;
    try {
        log(fmt::format("wrapper started gen={} session={} handoff_hydrated={}", gen, session_name,
                        hydrated_from_handoff));
        if (!hydrated_from_handoff)
            init_session();
        else
            log("HANDOFF: skipping init_session, rehydrated from wrapper-state.json");
        drain_stale_init_signoffs();

        std::uint32_t consecutive_empty = 0;
        for (;;) {
            ++iteration;
            log(fmt::format("poll iteration {} starting", iteration));
            if (check_orphan()) {
                orphaned = true;
                log("orphan confirmed, breaking inner-poll loop");
                break;
            }
            fire_echo_commune_if_due();
            if (auto target = state::installed_build::handoff_available()) {
                log(fmt::format("HANDOFF wrapper: new target={}", target->string()));
                perform_wrapper_handoff(*target);
                log("HANDOFF wrapper: spawn failed, continuing as self");
            }
            const bool ready = ready_exists(psyche_id);
            log(fmt::format("ready file exists: {}", ready));
            if (!ready) {
                log("ready file gone before poll, exiting");
                break;
            }
            if (daily_refresh_due(std::chrono::duration_cast<std::chrono::seconds>(
                    Clock::now() - last_fresh_launch))) {
                log("24h daily refresh: starting fresh session (re-injecting psyche.md)");
                init_session();
                last_fresh_launch = Clock::now();
            }
            auto polled = poll_psyche();
            if (!polled) break;
            auto& [code, msg] = *polled;
            if (code == 2) {
                log("poll signaled HANDOFF_DEFER (exit=2) — running wrapper handoff");
                if (auto target = state::installed_build::handoff_available()) {
                    log(fmt::format("HANDOFF wrapper (from defer): target={}", target->string()));
                    perform_wrapper_handoff(*target);
                    log("HANDOFF wrapper (from defer): spawn failed, continuing as self");
                } else {
                    log("HANDOFF wrapper (from defer): handoff_available now None — race? "
                        "continuing");
                }
            }
            if (base::utf8::trim_ascii(msg).empty()) {
                ++consecutive_empty;
                log(
                    fmt::format("poll returned empty stdout (consecutive_empty={}/{}, re-checking "
                                "ready file and re-arming)",
                                consecutive_empty, MAX_CONSECUTIVE_EMPTY_EXITS));
                if (consecutive_empty >= MAX_CONSECUTIVE_EMPTY_EXITS) {
                    log("poll returned empty stdout too many times in a row, exiting loop as "
                        "safety backstop");
                    break;
                }
                if (!ready_exists(psyche_id)) {
                    log("ready file gone after empty poll, exiting");
                    break;
                }
                continue;
            }
            consecutive_empty = 0;
            log(fmt::format("poll returned {} bytes", msg.size()));

            if (messaging::event::is_init_signoff_envelope(msg)) {
                final_turn_done = true;
                if (final_session(msg)) break;
            }
            if (handle_fire_echo_commune_arm(*this, msg)) continue;
            const auto drop = handle_file_drop_arm(*this, msg);
            if (drop == FileDropOutcome::Continue) continue;
            if (drop == FileDropOutcome::BreakLoop) {
                final_turn_done = true;
                log("file_drop signoff teardown — breaking inner-poll loop");
                break;
            }
            const bool pulse = is_pulse(msg);
            const auto response = resume_session_checked(msg);
            if (pulse && !response) handle_pulse_trigger_recovery(msg);
            if (response) deliver_markers(msg, *response);
            if (!ready_exists(psyche_id)) break;
        }
    } catch (const std::exception& e) {
        // A path that cannot be built or a child that cannot be started must not leave the
        // psyche marked online with nobody polling it.
        log(fmt::format("wrapper loop stopped: {}", e.what()));
    }
    try {
        // An orphaned psyche takes its leave as a signed-off one does: the envelope the orphan
        // check sent waits in the spool; when it went nowhere (psyche offline), it is fed
        // directly.
        if (!final_turn_done && !take_pending_signoff() && orphaned && orphan_envelope_) {
            log("orphan: no sign-off waiting in spool — running final session");
            final_session(*orphan_envelope_);
        }
        cleanup();
    } catch (const std::exception& e) {
        log(fmt::format("cleanup failed: {}", e.what()));
    }
}

int run_psyche_wrapper(const std::string& self_id, std::uint64_t period, std::uint32_t gen,
                       const std::string& session_name) {
    if (!base::id_validate::ids_valid_or_report({self_id})) return 1;
    WrapperState state(self_id, period, gen, session_name);
    state.run();
    return 0;
}

}  // namespace live::wrapper
