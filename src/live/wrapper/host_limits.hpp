#pragma once
// How long one run of the host's `claude` may take, for every caller that starts one (the
// psyche's turns and the echo-commune summariser): a hung run must never freeze its caller.
#include <chrono>

namespace live::wrapper::host_limits {

inline constexpr std::chrono::seconds DEFAULT_TIME_LIMIT{1800};
// The longest limit: a deadline this far off can neither overflow the clock nor outlast the
// longest wait a platform offers (Windows waits at most some 49 days at a time).
inline constexpr std::chrono::seconds MAX_TIME_LIMIT{30 * 24 * 3600};

// The limit from ZIB_CLAUDE_TIMEOUT_SECS when it holds a positive whole number (at most
// MAX_TIME_LIMIT: a larger one, however large, reads as that), else the default.
std::chrono::seconds claude_time_limit();

}  // namespace live::wrapper::host_limits
