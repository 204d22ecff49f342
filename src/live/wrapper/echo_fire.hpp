#pragma once
// The echo-commune cadence: how old the psyche's idle sentinel is, whether that makes a
// summariser due, and the summariser's command line. The wrapper's operations that start it
// are members of WrapperState (wrapper.cpp).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace live::wrapper::echo_fire {

using Duration = std::chrono::nanoseconds;

// How long the Self must have been idle before the cadence fires.
inline constexpr std::chrono::seconds ECHO_COMMUNE_WINDOW{900};

// The shortest pulse period the cadence asks for while it waits for the window.
inline constexpr std::uint64_t MIN_PULSE_OVERRIDE_SECS = 60;

struct Fire {
    bool operator==(const Fire&) const = default;
};
// No sentinel: the Self has not gone idle since the last fire.
struct SkipNoSentinel {
    bool operator==(const SkipNoSentinel&) const = default;
};
// The sentinel is younger than the window; `remaining` is the window minus its age.
struct SkipSentinelFresh {
    Duration remaining;
    bool operator==(const SkipSentinelFresh&) const = default;
};
using EchoFireDecision = std::variant<Fire, SkipNoSentinel, SkipSentinelFresh>;

// The sentinel's age, counted from the earlier of its creation and modification times (the
// modification time alone where the file system keeps no creation time). Rewriting the file
// moves only its modification time forward, so repeated idle marks never restart the age. A
// time in the future (the clock was set back) gives the largest age. Nothing when the file's
// metadata cannot be read.
std::optional<Duration> sentinel_age(const std::filesystem::path& sentinel);

// SkipNoSentinel without a file; Fire when its age is unknown or at least `window`; else
// SkipSentinelFresh.
EchoFireDecision fire_decision(const std::filesystem::path& sentinel, Duration window);

// The pulse period (whole seconds, rounded up) that wakes the wrapper when `remaining` has
// passed, never below MIN_PULSE_OVERRIDE_SECS, and never longer than the configured `period`:
// the override is there to wake the wrapper earlier, never later.
std::uint64_t pulse_override_secs(Duration remaining, std::uint64_t period);

// The summariser's arguments after the executable: "_echo-commune", "--force" when `force`,
// "--forward-to-self" when `forward_to_self`, "--", then the session id, the Self's id and
// the psyche's id, each unchanged.
std::vector<std::string> build_inner_argv(std::string_view session_uuid, std::string_view self_id,
                                          std::string_view psyche_id, bool force,
                                          bool forward_to_self);

}  // namespace live::wrapper::echo_fire
