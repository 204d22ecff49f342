#include "live/wrapper/host_limits.hpp"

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
    if (ec != std::errc{} || ptr != end || secs <= 0) return DEFAULT_TIME_LIMIT;
    return std::chrono::seconds(secs);
}

}  // namespace live::wrapper::host_limits
