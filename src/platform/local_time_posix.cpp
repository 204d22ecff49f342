/*
 * local() and utc() for POSIX, through the reentrant localtime_r and gmtime_r. The UTC offset is
 * taken from tm_gmtoff, daylight saving included.
 */
#include "platform/local_time.hpp"

namespace platform::local_time {

std::optional<Local> local(std::int64_t epoch) {
    const auto t = static_cast<std::time_t>(epoch);
    Local out;
    if (::localtime_r(&t, &out.fields) == nullptr) return std::nullopt;
    out.utc_offset_secs = out.fields.tm_gmtoff;
    return out;
}

std::optional<std::tm> utc(std::int64_t epoch) {
    const auto t = static_cast<std::time_t>(epoch);
    std::tm out{};
    if (::gmtime_r(&t, &out) == nullptr) return std::nullopt;
    return out;
}

}  // namespace platform::local_time
