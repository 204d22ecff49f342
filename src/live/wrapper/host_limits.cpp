/*
 * Reads the limit for a `claude` run from the environment, using the default for anything but a
 * plain positive whole number.
 */
#include "live/wrapper/host_limits.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>

#include "platform/env.hpp"
#include "platform/env_names.hpp"

namespace live::wrapper::host_limits {

std::chrono::seconds claude_time_limit() {
    const auto text = platform::env::get(platform::env_name::ZIB_CLAUDE_TIMEOUT_SECS);
    if (!text) return DEFAULT_TIME_LIMIT;
    long long secs = 0;
    const auto* end = text->data() + text->size();
    const auto [ptr, ec] = std::from_chars(text->data(), end, secs);
    // from_chars accepts a leading minus, so "-5" is refused here; trailing text such as "10s"
    // also gives the default.
    if (ptr != end || text->starts_with('-')) return DEFAULT_TIME_LIMIT;
    // All digits but too large, e.g. 99999999999999999999, reads as the maximum.
    if (ec == std::errc::result_out_of_range) return MAX_TIME_LIMIT;
    if (ec != std::errc{} || secs <= 0) return DEFAULT_TIME_LIMIT;
    return std::min(std::chrono::seconds(secs), MAX_TIME_LIMIT);
}

}  // namespace live::wrapper::host_limits
