#pragma once
// How long one run of the host's `claude` may take, for every caller that starts one (the
// psyche's turns and the echo-commune summariser): a hung run must never freeze its caller.
#include <chrono>

namespace live::wrapper::host_limits {

inline constexpr std::chrono::seconds DEFAULT_TIME_LIMIT{1800};

// The limit from ZIB_CLAUDE_TIMEOUT_SECS when it holds a positive whole number, else the default.
std::chrono::seconds claude_time_limit();

}  // namespace live::wrapper::host_limits
