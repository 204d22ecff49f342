// The psyche wrapper: its state, the loop phase by phase, the steps the phases take, the
// psyche's session, and the end of the process.
#include "live/wrapper/wrapper.hpp"

#include <fmt/format.h>

#include <cctype>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/exit_status.hpp"
#include "base/id_validate.hpp"
#include "base/path_text.hpp"
#include "base/session_id.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "live/agent_lock.hpp"
#include "live/history.hpp"
#include "live/start.hpp"
#include "live/wrapper/echo_commune.hpp"
#include "live/wrapper/echo_fire.hpp"
#include "live/wrapper/file_drop.hpp"
#include "live/wrapper/host_limits.hpp"
#include "live/wrapper/inner_poll.hpp"
#include "live/wrapper/lifecycle.hpp"
#include "live/wrapper/orphan.hpp"
#include "live/wrapper/psyche_md.hpp"
#include "messaging/delivery.hpp"
#include "messaging/event.hpp"
#include "messaging/spool_reader.hpp"
#include "platform/env.hpp"
#include "platform/env_names.hpp"
#include "platform/local_time.hpp"
#include "platform/log_file.hpp"
#include "platform/self_exe.hpp"
#include "platform/spawn.hpp"
#include "platform/stop_signals.hpp"
#include "platform/test_timing.hpp"
#include "platform/waiter.hpp"
#include "platform/wake.hpp"
#include "state/alarm_file.hpp"
#include "state/drop_files.hpp"
#include "state/installed_build.hpp"
#include "state/perch.hpp"
#include "state/perch_record.hpp"
#include "state/spool.hpp"
#include "state/wrapper_state.hpp"
#include "state/zibery.hpp"

namespace live::wrapper {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kDailyRefresh = std::chrono::seconds(86400);
// The longest a wrapper waits out failing polls, whatever its period.
constexpr std::chrono::seconds kLongestPatience{30 * 24 * 3600};
// How often a pause looks at the ready file where its folder cannot be watched.
constexpr auto kReadyLookEvery = std::chrono::seconds(1);
// How much of a failed poll's error output goes into the Self's notice.
constexpr std::size_t kErrorTextBytes = 300;

// The ready file's removal is the stop on purpose; a look that fails (a disk in trouble) is
// not one.
bool ready_gone(std::string_view id) {
    std::error_code ec;
    return fs::symlink_status(state::perch::files(id).ready(), ec).type() ==
           fs::file_type::not_found;
}

}  // namespace

std::chrono::milliseconds poll_retry_pause(std::uint32_t failures, std::chrono::milliseconds first,
                                           std::chrono::milliseconds most) {
    auto pause = std::min(first, most);
    for (std::uint32_t n = 1; n < failures && pause < most; ++n)
        pause = pause > most / 2 ? most : pause * 2;
    return pause;
}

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

// ---- Building the state

WrapperState::WrapperState(std::string self_id_arg, std::uint64_t period_arg, std::uint32_t gen_arg,
                           std::string session_name_arg)
    : self_id(std::move(self_id_arg)),
      psyche_id(state::zibery::psyche_id(self_id)),
      period(period_arg),
      gen(gen_arg),
      session_name(std::move(session_name_arg)),
      log_path(state::zibery::wrapper_log_file(self_id)),
      exe(platform::self_exe::path_or_name()),
      last_fresh_launch(Clock::now()),
      poll_failure_limit(std::chrono::seconds(
          std::min<std::uint64_t>(period, static_cast<std::uint64_t>(kLongestPatience.count())))) {
    using platform::test_timing::Knob;
    poll_retry_first = platform::test_timing::value(Knob::RetryFirst, poll_retry_first);
    orphan_grace = platform::test_timing::value(Knob::OrphanGrace, orphan_grace);
    // Only a successor started by a hand-off takes the file: a cold start must never resume
    // a session some earlier wrapper left behind.
    if (platform::env::get(platform::env_name::KVR_WRAPPER_HANDOFF) != "1") return;
    // The generation on a successor's command line is its predecessor's: one that starts cold
    // takes a new one.
    generation_claimed_ = true;
    const auto state =
        state::wrapper_state::load_and_delete(state::zibery::wrapper_handoff_file(self_id));
    if (!state) return;
    // The id reaches `claude`'s command line: only a session id's shape may.
    if (!base::session_id::is_session_id(state->session_uuid)) {
        log(
            fmt::format("HANDOFF: wrapper-state.json holds no session id (len={}); starting a "
                        "fresh session",
                        state->session_uuid.size()));
        return;
    }
    session_uuid = state->session_uuid;
    gen = state->gen;
    last_fresh_launch = lifecycle::epoch_to_instant(state->last_fresh_launch_epoch);
    hydrated_from_handoff = true;
}

// ---- The loop, phase by phase

LoopEnd WrapperState::run() {
    LoopEnd end = LoopEnd::Ended;
    try {
        start_up();
        end = poll_loop();
    } catch (const std::exception& e) {
        // A path that cannot be built (a state home in trouble) ends the wrapper as a crash: the
        // psyche stays online, so that the spine revives it, and the Self is told.
        log(fmt::format("wrapper loop stopped: {}", e.what()));
        crash_ = fmt::format("its loop stopped on an error: {}", e.what());
        end = LoopEnd::Crashed;
    }
    // The successor polls the same perch: it stays online, untouched.
    if (end != LoopEnd::HandedOver) {
        try {
            take_leave();
        } catch (const std::exception& e) {
            log(fmt::format("cleanup failed: {}", e.what()));
        }
    }
    // What could not be kept yet gets its last chances, unless the wrapper was stopped.
    if (held_) {
        held_->settle(Clock::now() + held_patience, [this] { return stopping(); });
        held_->finish();
    }
    return end;
}

void WrapperState::start_up() {
    log(fmt::format("wrapper started gen={} session={} handoff_hydrated={}", gen, session_name,
                    hydrated_from_handoff));
    if (!hydrated_from_handoff)
        init_session();
    else
        log("HANDOFF: skipping init_session, rehydrated from wrapper-state.json");
    drain_stale_init_signoffs();
}

LoopEnd WrapperState::poll_loop() {
    failed_polls_ = 0;
    for (;;)
        if (const auto end = iterate()) return *end;
}

std::optional<LoopEnd> WrapperState::iterate() {
    if (stopping()) return LoopEnd::Ended;
    ++iteration;
    log(fmt::format("poll iteration {} starting", iteration));
    if (check_orphan()) {
        orphaned_ = true;
        log("orphan confirmed, breaking inner-poll loop");
        return LoopEnd::Ended;
    }
    fire_echo_commune_if_due();
    if (const auto end = hand_off_to_newer_build()) return end;
    if (!ready_before_poll()) return LoopEnd::Ended;
    refresh_session_if_due();
    const auto polled = poll_psyche();
    if (stopping()) return LoopEnd::Ended;
    if (!polled) return after_failed_poll();
    const auto& [code, msg] = *polled;
    if (code == base::exit_status::kHandoffDeferred)
        if (const auto end = hand_off_deferred_by_poll()) return end;
    if (base::utf8::trim_ascii(msg).empty()) return after_empty_poll();
    failed_polls_ = 0;
    log(fmt::format("poll returned {} bytes", msg.size()));
    return dispatch(msg);
}

std::optional<LoopEnd> WrapperState::hand_off_to_newer_build() {
    const auto target = state::installed_build::handoff_available();
    if (!target) return std::nullopt;
    log(fmt::format("HANDOFF wrapper: new target={}", target->string()));
    if (perform_wrapper_handoff(*target) == HandOff::Done) return LoopEnd::HandedOver;
    log("HANDOFF wrapper: spawn failed, continuing as self");
    return std::nullopt;
}

std::optional<LoopEnd> WrapperState::hand_off_deferred_by_poll() {
    log("poll signaled HANDOFF_DEFER (exit=2) — running wrapper handoff");
    const auto target = state::installed_build::handoff_available();
    if (!target) {
        log("HANDOFF wrapper (from defer): handoff_available now None — race? continuing");
        return std::nullopt;
    }
    log(fmt::format("HANDOFF wrapper (from defer): target={}", target->string()));
    if (perform_wrapper_handoff(*target) == HandOff::Done) return LoopEnd::HandedOver;
    log("HANDOFF wrapper (from defer): spawn failed, continuing as self");
    return std::nullopt;
}

bool WrapperState::ready_before_poll() {
    const bool ready = !ready_gone(psyche_id);
    log(fmt::format("ready file exists: {}", ready));
    if (!ready) log("ready file gone before poll, exiting");
    return ready;
}

void WrapperState::refresh_session_if_due() {
    if (!daily_refresh_due(
            std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - last_fresh_launch)))
        return;
    log("24h daily refresh: starting fresh session (re-injecting psyche.md)");
    init_session();
    last_fresh_launch = Clock::now();
}

std::optional<LoopEnd> WrapperState::after_empty_poll() {
    log("poll returned empty stdout, re-checking ready file");
    if (ready_gone(psyche_id)) {
        log("ready file gone after empty poll, exiting");
        return LoopEnd::Ended;
    }
    // Still online, yet nothing came: the poll failed (or was ended from outside).
    return after_failed_poll();
}

std::optional<LoopEnd> WrapperState::after_failed_poll() {
    const auto now = Clock::now();
    if (failed_polls_++ == 0) failing_since_ = now;
    const auto failing = std::chrono::duration_cast<std::chrono::seconds>(now - failing_since_);
    if (now - failing_since_ >= poll_failure_limit) {
        crash_ = fmt::format("its inner poll failed {} times in a row over {}s (last: {})",
                             failed_polls_, failing.count(), last_poll_error_);
        log(
            fmt::format("inner polls failed for {}s, giving up: the psyche stays online for a "
                        "revive",
                        failing.count()));
        return LoopEnd::Crashed;
    }
    const auto pause = poll_retry_pause(failed_polls_, poll_retry_first, poll_retry_most);
    log(fmt::format("inner poll failed ({} in a row): polling again in {} ms (failing for {}s)",
                    failed_polls_, pause.count(), failing.count()));
    if (pause_before_retry(pause)) return std::nullopt;
    if (stopping()) return LoopEnd::Ended;
    log("ready file gone while pausing, exiting");
    return LoopEnd::Ended;
}

bool WrapperState::pause_before_retry(std::chrono::milliseconds pause) {
    // Asleep until the pause is over, the ready file goes or a stop comes.
    platform::waiter::Waiter waiter;
    waiter.watch(state::perch::files(psyche_id).folder,
                 {state::perch::files(psyche_id).ready().filename().string()},
                 platform::waiter::kEverything, kReadyLookEvery);
    const auto until = Clock::now() + pause;
    for (;;) {
        (void)waiter.take();
        if (stopping() || ready_gone(psyche_id)) return false;
        if (Clock::now() >= until) return true;
        platform::wake::wait(waiter.waitables(), std::min(until, waiter.next_round()));
    }
}

bool WrapperState::stopping() {
    if (!stopped_ && platform::stop_signals::requested()) {
        stopped_ = true;
        log("stop requested: ending the loop; no turn is started any more");
    }
    return stopped_;
}

// The arms run in this order. A sign-off envelope comes first: nothing may outrun a teardown,
// and its final turn must run exactly once. The two control messages come next, because they
// must never reach the psyche's session as text; they cannot both match (a request is a `msg`
// envelope, a drop a typed one). Only a message that none of them took is a conversation.
std::optional<LoopEnd> WrapperState::dispatch(const std::string& msg) {
    if (messaging::event::is_init_signoff_envelope(msg)) {
        final_turn_taken_ = true;
        final_session(msg);
        return LoopEnd::Ended;
    }
    if (handle_fire_echo_commune_arm(*this, msg)) return std::nullopt;
    switch (handle_file_drop_arm(*this, msg)) {
        case FileDropOutcome::Continue:
            return std::nullopt;
        case FileDropOutcome::BreakLoop:
            final_turn_taken_ = true;
            log("file_drop signoff teardown — breaking inner-poll loop");
            return LoopEnd::Ended;
        case FileDropOutcome::Miss:
            break;
    }
    converse(msg);
    if (ready_gone(psyche_id)) return LoopEnd::Ended;
    return std::nullopt;
}

void WrapperState::converse(const std::string& msg) {
    const bool pulse = is_pulse(msg);
    const auto response = resume_session_checked(msg);
    if (stopping()) return;
    if (pulse && !response) handle_pulse_trigger_recovery(msg);
    if (response) deliver_markers(msg, *response);
}

void WrapperState::take_leave() {
    // A crash leaves the psyche online: the spine's touch takes a psyche whose ready file stays
    // while nothing of it runs for a dead one, and revives it.
    if (crash_) return tell_self_of_crash();
    // An orphaned psyche takes its leave as a signed-off one does: the envelope the orphan
    // check sent waits in the spool; when it went nowhere (psyche offline), it is fed directly.
    // A stopped wrapper starts no final turn, and leaves nothing it started running: the
    // host runs a tool's command in a process group of its own, out of reach of the turn's.
    if (stopping()) {
        agent_lock::end_processes_below_wrapper(self_id);
        log("stop: the agent's other processes ended");
    } else if (!final_turn_taken_) {
        take_pending_signoff();
    }
    cleanup();
}

void WrapperState::tell_self_of_crash() const {
    const std::string notice =
        fmt::format("{}{} stopped: {}. A running spine revives it; so does `zib live revive {}`.",
                    PSYCHE_CRASHED_TAG, psyche_id, *crash_, self_id);
    if (held().deliver({"PSYCHE_CRASHED", self_id, psyche_id, notice}))
        log("the Self was told of the crash");
}

// ---- The steps of an iteration

bool WrapperState::check_orphan() {
    if (orphan::self_alive(self_id)) return false;

    const auto uuid = orphan::read_self_session_uuid_from_info(self_id);
    if (!uuid) {
        log("[ECHO-FIRE] orphan-path: no Self info.json.session_id; skipping echo-commune");
    } else if (!base::session_id::is_session_id(*uuid)) {
        // The record is outside input: only the session-id shape may reach a command line.
        log("[ECHO-FIRE] orphan-path: Self info.json.session_id is not a session id; skipping "
            "echo-commune");
    } else if (auto bad = base::id_validate::validate_agent_id(psyche_id); !bad) {
        log(fmt::format("[ECHO-FIRE] orphan-path: {}; skipping echo-commune",
                        bad.error().message()));
    } else {
        log("[ECHO-FIRE] orphan-path: spawning _echo-commune --force (no timeout)");
        const auto outcome = orphan::dispatch_orphan_fire(
            exe, orphan::build_orphan_fire_args(*uuid, self_id, psyche_id));
        if (const auto* run = std::get_if<orphan::Captured>(&outcome))
            log(fmt::format("[ECHO-FIRE] orphan-path: exit={} stdout_bytes={} stderr_bytes={}",
                            run->exit_code, run->stdout_bytes, run->stderr_bytes));
        else
            log(fmt::format("[ECHO-FIRE] orphan-path: spawn FAILED: {}",
                            std::get<orphan::SpawnFailed>(outcome).error));
    }

    log("Self parent session is gone (orphan detected via parent_pid), triggering INIT_SIGNOFF");
    const std::string timestamp =
        platform::local_time::format_local_iso_offset(base::time::now_epoch_secs())
            .value_or("1970-01-01T00:00:00+00:00");
    std::string envelope = messaging::event::compose_init_signoff_payload(timestamp, std::nullopt);
    if (state::perch::is_served(psyche_id))
        if (const auto sent = messaging::delivery::deliver_body_anonymous(psyche_id, envelope);
            !sent)
            log(fmt::format("INIT_SIGNOFF to the psyche: {}", sent.error()));
    orphan_envelope_ = std::move(envelope);

    std::this_thread::sleep_for(orphan_grace);

    const bool still_gone = !orphan::self_alive(self_id);
    log(still_gone ? "Self parent confirmed gone after grace period, proceeding with INIT_SIGNOFF"
                   : "Self parent recovered during grace period, continuing normally");
    return orphan::classify_orphan_return(still_gone);
}

void WrapperState::fire_echo_commune_if_due() {
    const fs::path sentinel = state::perch::files(psyche_id).more_done();
    const auto decision = echo_fire::fire_decision(sentinel, echo_fire::ECHO_COMMUNE_WINDOW);
    if (const auto* fresh = std::get_if<echo_fire::SkipSentinelFresh>(&decision)) {
        // The inner poll blocks for a whole pulse period: wake up when the window is crossed,
        // or at the period's end when that comes first.
        next_pulse_override = echo_fire::pulse_override_secs(fresh->remaining, period);
        return;
    }
    if (!std::holds_alternative<echo_fire::Fire>(decision)) return;

    const auto record = state::perch_record::read_info(state::perch::files(self_id).info());
    if (!record || record->session_id.empty()) {
        log("[ECHO-FIRE] cadence: no Self info.json.session_id; skipping echo-commune");
        return;
    }
    if (!fire_echo_commune_inner(record->session_id, false, false)) return;
    // One idle period, one brief: the idle hook arms the cadence again when the Self next
    // goes idle. A sentinel kept after a fire would fire again at every iteration.
    std::error_code ec;
    fs::remove(sentinel, ec);
    if (ec)
        log(fmt::format("[ECHO-FIRE] cadence: could not remove {}: {}", sentinel.string(),
                        ec.message()));
}

void WrapperState::fire_echo_commune_force(const std::string& prior_uuid, bool forward_to_self,
                                           const std::string& source) const {
    log(fmt::format(
        "[FIRE-EC] spawning _echo-commune --force prior_session={} forward_to_self={} source={}",
        prior_uuid, forward_to_self, source));
    fire_echo_commune_inner(prior_uuid, true, forward_to_self);
}

bool WrapperState::fire_echo_commune_inner(const std::string& session_uuid, bool force,
                                           bool forward_to_self) const {
    // The ids become the child's arguments and, inside it, file names.
    if (!base::session_id::is_session_id(session_uuid)) {
        log(
            fmt::format("[ECHO-FIRE] not spawning _echo-commune: session id is not a session id "
                        "(len={})",
                        session_uuid.size()));
        return false;
    }
    if (!base::id_validate::validate_agent_id(self_id) ||
        !base::id_validate::validate_agent_id(psyche_id)) {
        log("[ECHO-FIRE] not spawning _echo-commune: invalid agent id");
        return false;
    }
    // A request is never held back: its summariser waits for the running one's lock and then
    // starts from the cursor that run left. A cadence fire waits for the next iteration
    // instead; the sentinel it would have removed stays until then.
    if (!force && live::wrapper::echo_commune::run_in_progress(psyche_id)) {
        log(fmt::format("[ECHO-FIRE] _echo-commune already running for {}; cadence fire dropped",
                        psyche_id));
        return false;
    }
    const auto args =
        echo_fire::build_inner_argv(session_uuid, self_id, psyche_id, force, forward_to_self);
    // Detached: a new session, no standard streams, nothing inherited; an empty environment
    // list hands the child the wrapper's own, so it finds the same state home.
    const auto pid = platform::spawn::spawn_detached_no_inherit(exe.string(), args, {});
    if (!pid) {
        log(fmt::format("[ECHO-FIRE] _echo-commune spawn FAILED: {}", pid.error()));
        return false;
    }
    log(
        fmt::format("[ECHO-FIRE] spawned _echo-commune pid={} session={} force={} "
                    "forward_to_self={}",
                    *pid, session_uuid, force, forward_to_self));
    return true;
}

HandOff WrapperState::perform_wrapper_handoff(const fs::path& target) {
    // Nothing else may change the agent's wrapper meanwhile: the wrapper lock goes to the
    // successor, or comes back here.
    const auto launch = agent_lock::Launch::take(self_id);
    if (!launch) {
        log(fmt::format("HANDOFF wrapper: {}", launch.error().message));
        return HandOff::Failed;
    }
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
    // The successor never hands this build over again, nor back to the one it came from.
    const auto build = state::installed_build::build_identity(target).value_or("");
    const auto env = platform::env::edited(platform::env::snapshot(), {},
                                           {{platform::env_name::KVR_WRAPPER_HANDOFF, "1"},
                                            {platform::env_name::ZIB_HANDOFF_BUILD, build}});
    const bool held = claim.has_value();
    claim.reset();
    const auto pid = launch->start_wrapper(target, args, env);
    if (pid) {
        log(fmt::format("HANDOFF wrapper: new pid={}, exiting", *pid));
        return HandOff::Done;
    }
    log("HANDOFF wrapper: spawn_detached returned err");
    log(fmt::format("HANDOFF wrapper: the successor did not take over: {}", pid.error()));
    // A later cold start must not resume this session from a stale file.
    std::error_code ec;
    fs::remove(state_file, ec);
    // The inner poll must not leave this build to the wrapper again and again: only the next
    // iteration tries it once more.
    failed_build_ = build;
    if (held && !(claim = agent_lock::WrapperClaim::take(self_id))) {
        log("HANDOFF wrapper: the agent's wrapper lock is held elsewhere; leaving the agent to it");
        return HandOff::Done;
    }
    return HandOff::Failed;
}

std::uint64_t WrapperState::select_pulse_period() {
    if (next_pulse_override) {
        const auto period_once = *next_pulse_override;
        next_pulse_override.reset();
        return period_once;
    }
    return period;
}

std::optional<std::pair<int, std::string>> WrapperState::poll_psyche() {
    const auto args = inner_poll::inner_poll_args(psyche_id, select_pulse_period());
    platform::env::Pairs set = {{platform::env_name::ZIB_UNDER_WRAPPER, "1"}};
    if (failed_build_) set.emplace_back(platform::env_name::ZIB_HANDOFF_BUILD, *failed_build_);
    const auto env = platform::env::edited(platform::env::snapshot(), {}, set);
    // A stop that comes while the poll runs is the poll's to act on first: it tears down, and
    // the loop ends after it.
    auto out = platform::spawn::spawn_capture_no_inherit(
        exe.string(), args, env,
        [](std::uint32_t pid) { platform::stop_signals::forward_to(pid); });
    platform::stop_signals::stop_forwarding();
    if (!out) {
        log(fmt::format("poll spawn FAILED: {}", out.error()));
        last_poll_error_ = fmt::format("it could not be started: {}", out.error());
        return std::nullopt;
    }
    const std::string err = base::utf8::lossy(out->std_err);
    std::string_view trimmed = err;
    while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front())))
        trimmed.remove_prefix(1);
    while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back())))
        trimmed.remove_suffix(1);
    log(fmt::format("poll exited code={} stderr={}", out->exit_code, trimmed));
    if (out->cut)
        log(fmt::format("poll output passed {} bytes and was cut", platform::spawn::kCaptureLimit));
    last_poll_error_ =
        fmt::format("exit {}: {}", out->exit_code,
                    trimmed.substr(0, base::utf8::floor_char_boundary(trimmed, kErrorTextBytes)));
    return std::pair{out->exit_code, base::utf8::lossy(out->std_out)};
}

// ---- The psyche's session

void WrapperState::init_session() {
    // The launcher claimed the first generation of this process; every later fresh session
    // claims its own, so that no two sessions of the agent ever share one.
    if (generation_claimed_) {
        auto next = live::start::claim_generation(self_id);
        gen = next.gen;
        session_name = std::move(next.session_name);
    }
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

void WrapperState::record_generation_in_history() const {
    if (const auto recorded = live::history::record_generation(self_id, gen, session_name);
        !recorded)
        log(fmt::format("[HISTORY] generation {} not recorded: {}", gen, recorded.error()));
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
    else if (result.stopped)
        log(fmt::format("[PSYCHE] {} turn given up: the wrapper is stopping; process group ended",
                        program));
    else if (result.output_cut)
        log(fmt::format("[PSYCHE] {} turn exit={}: output cut at {} bytes; no answer taken",
                        program, result.exit_code, platform::spawn::kCaptureLimit));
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

void WrapperState::final_session(std::string_view envelope) const {
    const auto result = claude::run(cli_binary, claude::resume_args(session_uuid), envelope);
    if (result.spawn_error)
        log(fmt::format("[PSYCHE] final session spawn FAILED: {}", *result.spawn_error));
    else if (result.timed_out)
        log(fmt::format("[PSYCHE] final session timed out after {}s; process group ended",
                        host_limits::claude_time_limit().count()));
    log(fmt::format("[PSYCHE] final session exit={}", result.exit_code));
    // Its standing instructions promise that marker text is delivered, the farewell included.
    if (result.answer) deliver_markers(envelope, *result.answer);
    log("wrapper exiting");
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
        std::string target;
        if (marker.type == "REPLY") {
            target = reply_target(msg, self_id, psyche_id);
        } else if (marker.type == "NOTIFY") {
            target = self_id;
        } else {
            log(fmt::format("[MARKER] unknown marker type: {}", marker.type));
            continue;
        }
        log(fmt::format("[MARKER] {} to {}: {} chars", marker.type, target, marker.content.size()));
        // A marker with nothing in it but white space says nothing: delivered, it would reach its
        // reader as an empty message (`send` refuses an empty body for the same reason).
        if (base::utf8::trim(marker.content).empty()) {
            log(fmt::format("[MARKER] {} is empty; nothing delivered", marker.type));
            continue;
        }
        held().deliver({marker.type, target, psyche_id, marker.content});
    }
}

std::string WrapperState::compose_passive_context() const {
    // No pulses folder: no alarms to speak of.
    return base::contain_stop([&]() -> std::string {
               const auto path = state::zibery::alarm_file(self_id);
               const auto text = state::alarm_file::read_alarm_file(path);
               if (!text || !base::utf8::valid(*text)) return "";
               return inner_poll::render_passive_context(*text, base::time::now_epoch_secs(), path);
           })
        .value_or("");
}

// ---- The control messages' effects

void WrapperState::dispatch_force(const std::string& prior_uuid, bool forward_to_self,
                                  const std::string& source) const {
    fire_echo_commune_force(prior_uuid, forward_to_self, source);
}

FileDropOutcome WrapperState::dispatch_drop(const std::string& kind,
                                            const std::string& path) const {
    return process_file_drop(kind, path);
}

FileDropOutcome WrapperState::process_file_drop(const std::string& kind,
                                                const std::string& path) const {
    // Anyone can send the psyche an event naming any file: only the Self's own drop file, at
    // its one place in the Self's project, is read, fed and deleted.
    const auto record = state::perch_record::read_info(state::perch::files(self_id).info());
    const fs::path project =
        record && record->cwd ? base::path_text::from_utf8(*record->cwd) : fs::path();
    const auto file = own_drop_file(project, self_id, kind, path);
    if (!file) {
        log(fmt::format(
            "[FILE-DROP] refused kind={} path={}: not {}/.claude/{}-{}.md; falling through to "
            "MSG dispatch",
            kind, path, project.empty() ? "<no Self project folder>" : project.string(), self_id,
            kind));
        return FileDropOutcome::Miss;
    }

    // Read below the project as the one drop reader does: no link, FIFO or device on the way.
    const auto text = state::drop_files::read(file->parent_path().parent_path(), self_id, kind);
    if (!text) {
        log(fmt::format("[FILE-DROP] read failed kind={} path={} err={}; retaining", kind, path,
                        text.error()));
        return FileDropOutcome::Continue;
    }
    const std::string timestamp = platform::local_time::format_timestamp();
    int exit_code = 0;
    if (kind == "signoff") {
        final_session(messaging::event::compose_init_signoff_payload(timestamp, *text));
    } else {
        exit_code =
            resume_session_with_exit(messaging::event::compose_commune_payload(timestamp, *text))
                .second;
    }

    if (exit_code == 0) {
        std::error_code ec;
        fs::remove(*file, ec);
        if (ec)
            log(fmt::format("[FILE-DROP] consumed kind={} path={} delete-failed err={}", kind, path,
                            ec.message()));
        else
            log(fmt::format("[FILE-DROP] consumed kind={} path={} (deleted)", kind, path));
    } else {
        log(fmt::format("[FILE-DROP] retained kind={} path={} exit={} (will retry on next consume)",
                        kind, path, exit_code));
    }
    return kind == "signoff" ? FileDropOutcome::BreakLoop : FileDropOutcome::Continue;
}

// ---- Start-up drain, leave-taking and the log

namespace {

// The psyche's spool, for the wrapper's own reading; nothing, after saying why in the log,
// when it cannot be opened.
std::optional<state::spool::Connection> open_psyche_spool(const WrapperState& state) {
    auto conn = state::spool::open_spool(state.psyche_id, state::zibery::zibery_dir());
    if (conn) return std::move(*conn);
    using messaging::spool_reader::Trouble;
    state.log(messaging::spool_reader::describe(state.psyche_id,
                                                Trouble{Trouble::Step::Open, conn.error(), {}}));
    return std::nullopt;
}

void log_troubles(const WrapperState& state, const messaging::spool_reader::Reading& reading) {
    for (const auto& trouble : reading.troubles)
        state.log(messaging::spool_reader::describe(state.psyche_id, trouble));
}

}  // namespace

void WrapperState::drain_stale_init_signoffs() const {
    using messaging::spool_reader::Verdict;
    const auto conn = open_psyche_spool(*this);
    if (!conn) return;
    messaging::spool_reader::Reader reader(psyche_id, state::zibery::zibery_dir());
    // Discarding a stale envelope is all there is to showing it.
    const auto reading =
        reader.show_each(*conn, {.which = state::spool::Rows::All}, [](const auto& row) {
            return messaging::event::is_init_signoff_envelope(row.body) ? Verdict::Shown
                                                                        : Verdict::Passed;
        });
    log_troubles(*this, reading);
    if (reading.shown > 0)
        log(fmt::format("discarded {} stale INIT_SIGNOFF(s) from spool for {}", reading.shown,
                        psyche_id));
}

bool WrapperState::take_pending_signoff() {
    using messaging::spool_reader::Verdict;
    const fs::path base = state::zibery::zibery_dir();
    // A look first, which takes nothing: whether a sign-off waits decides whether the briefs
    // ahead of it are fed now.
    std::optional<std::int64_t> signoff;
    for (const auto& row :
         state::spool::peek_all(psyche_id, base).value_or(std::vector<state::spool::SpoolRow>{}))
        if (messaging::event::is_init_signoff_envelope(row.body)) {
            signoff = row.id;
            break;
        }
    if (!signoff && !(orphaned_ && orphan_envelope_)) return false;
    const auto conn = open_psyche_spool(*this);
    if (!conn) return false;
    // Only rows this reading claims itself are fed: one another reader (the inner poll) took
    // meanwhile is that reader's to feed.
    bool signed_off = false;
    messaging::spool_reader::Reader reader(psyche_id, base);
    const auto reading = reader.show_each(
        *conn, {.which = state::spool::Rows::All}, [&](const state::spool::SpoolRow& row) {
            if (signed_off || (signoff && row.id > *signoff)) return Verdict::Stop;
            if (signoff && row.id == *signoff) {
                log("INIT_SIGNOFF waiting in spool at loop end — running final session");
                final_session(row.body);
                signed_off = true;
                return Verdict::Shown;
            }
            if (!messaging::event::is_echo_commune_envelope(row.body)) return Verdict::Passed;
            log("echo-commune brief waiting ahead of the sign-off — feeding it first");
            converse(row.body);
            return Verdict::Shown;
        });
    log_troubles(*this, reading);
    if (signoff) return signed_off;
    log("orphan: no sign-off waiting in spool — running final session");
    final_session(*orphan_envelope_);
    return true;
}

void WrapperState::cleanup() {
    state::perch::take_offline(state::perch::files(psyche_id).folder);
    log("cleanup: psyche perch taken offline");
}

void WrapperState::log(std::string_view text) const { platform::log_file::append(log_path, text); }

HeldDeliveries& WrapperState::held() const {
    if (!held_)
        held_ = std::make_unique<HeldDeliveries>(
            [path = log_path](std::string_view text) { platform::log_file::append(path, text); },
            [first = poll_retry_first, most = poll_retry_most](std::uint32_t failures) {
                return poll_retry_pause(failures, first, most);
            });
    return *held_;
}

int run_psyche_wrapper(const std::string& self_id, std::uint64_t period, std::uint32_t gen,
                       const std::string& session_name) {
    // The psyche's perch is named after the Self: both ids must be valid before any is used.
    if (!base::id_validate::live_id_valid_or_report(self_id)) return 1;
    // The agent's wrapper is the one that holds its wrapper lock; any other leaves the agent,
    // its perch and its hand-off file alone.
    auto claim = agent_lock::WrapperClaim::take(self_id);
    if (!claim) {
        fmt::print(stderr, "another psyche wrapper runs for {}; this one ends\n", self_id);
        return 1;
    }
    // A stop request ends the turn under way with its processes and takes the psyche offline.
    platform::stop_signals::install();
    WrapperState state(self_id, period, gen, session_name);
    state.claim = std::move(claim);
    const LoopEnd end = state.run();
    if (end != LoopEnd::HandedOver && state.claim) state.claim->release_at_end();
    return end == LoopEnd::Crashed ? 1 : 0;
}

}  // namespace live::wrapper
