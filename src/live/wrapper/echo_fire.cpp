// The echo-commune cadence and the detached summariser it and the request arm start.
#include "live/wrapper/echo_fire.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <system_error>

#include "base/id_validate.hpp"
#include "base/time.hpp"
#include "live/wrapper/echo_commune.hpp"
#include "live/wrapper/wrapper.hpp"
#include "platform/file_times.hpp"
#include "platform/spawn.hpp"
#include "state/perch_record.hpp"
#include "state/zibery.hpp"

namespace live::wrapper {

namespace fs = std::filesystem;

namespace echo_fire {

std::optional<Duration> sentinel_age(const fs::path& sentinel) {
    const auto times = platform::file_times::read(sentinel);
    if (!times) return std::nullopt;
    std::optional<std::chrono::system_clock::time_point> since = times->created;
    if (times->modified && (!since || *times->modified < *since)) since = times->modified;
    if (!since) return std::nullopt;
    const auto now = base::time::now();
    if (*since > now) return std::chrono::floor<std::chrono::seconds>(Duration::max());
    return std::chrono::duration_cast<Duration>(now - *since);
}

EchoFireDecision fire_decision(const fs::path& sentinel, Duration window) {
    std::error_code ec;
    if (!fs::exists(sentinel, ec)) return SkipNoSentinel{};
    const auto age = sentinel_age(sentinel);
    if (!age || *age >= window) return Fire{};
    return SkipSentinelFresh{window - *age};
}

bool should_fire(const fs::path& sentinel, Duration window) {
    return std::holds_alternative<Fire>(fire_decision(sentinel, window));
}

std::uint64_t pulse_override_secs(Duration remaining) {
    // Rounded up, so the wrapper wakes after the window has passed, not just before it.
    const auto secs = std::chrono::ceil<std::chrono::seconds>(remaining).count();
    return std::max<std::uint64_t>(secs > 0 ? static_cast<std::uint64_t>(secs) : 0,
                                   MIN_PULSE_OVERRIDE_SECS);
}

std::vector<std::string> build_inner_argv(std::string_view session_uuid, std::string_view self_id,
                                          std::string_view psyche_id, bool force,
                                          bool forward_to_self) {
    std::vector<std::string> args = {"_echo-commune"};
    if (force) args.emplace_back("--force");
    if (forward_to_self) args.emplace_back("--forward-to-self");
    // An agent id may begin with "-": the positionals must never read as options.
    args.emplace_back("--");
    args.emplace_back(session_uuid);
    args.emplace_back(self_id);
    args.emplace_back(psyche_id);
    return args;
}

}  // namespace echo_fire

void WrapperState::fire_echo_commune_if_due() {
    const fs::path sentinel = state::zibery::perch_dir(psyche_id) / echo_fire::SENTINEL_NAME;
    const auto decision = echo_fire::fire_decision(sentinel, echo_fire::ECHO_COMMUNE_WINDOW);
    if (const auto* fresh = std::get_if<echo_fire::SkipSentinelFresh>(&decision)) {
        // The inner poll blocks for a whole pulse period: wake up when the window is crossed.
        next_pulse_override = echo_fire::pulse_override_secs(fresh->remaining);
        return;
    }
    if (!std::holds_alternative<echo_fire::Fire>(decision)) return;

    const auto record = state::perch_record::read_info(state::zibery::info_file(self_id));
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
    if (!is_uuid_shape(session_uuid)) {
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
    if (live::wrapper::echo_commune::run_in_progress(psyche_id)) {
        log(fmt::format("[ECHO-FIRE] _echo-commune already running for {}; {} dropped", psyche_id,
                        force ? "request" : "cadence fire"));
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

}  // namespace live::wrapper
