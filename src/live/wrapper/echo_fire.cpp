// The echo-commune cadence's decision and the summariser's command line.
#include "live/wrapper/echo_fire.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "base/time.hpp"
#include "platform/file_times.hpp"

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

std::uint64_t pulse_override_secs(Duration remaining, std::uint64_t period) {
    // Rounded up, so the wrapper wakes after the window has passed, not just before it.
    const auto secs = std::chrono::ceil<std::chrono::seconds>(remaining).count();
    const std::uint64_t wake = std::max<std::uint64_t>(
        secs > 0 ? static_cast<std::uint64_t>(secs) : 0, MIN_PULSE_OVERRIDE_SECS);
    return std::min(wake, period);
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

}  // namespace live::wrapper
