#pragma once
// Broken-down times from the C library, the same on every platform: local time with its UTC
// offset, UTC time, and the instant of UTC fields.
#include <cstdint>
#include <ctime>
#include <optional>

namespace platform::local_time {

struct Local {
    std::tm fields{};
    long utc_offset_secs = 0;  // east of UTC positive, daylight saving included
};

// `epoch` in the local time zone (TZ honoured); nothing when it cannot be represented.
std::optional<Local> local(std::int64_t epoch);

// `epoch` in UTC; nothing when it cannot be represented.
std::optional<std::tm> utc(std::int64_t epoch);

// The instant whose UTC reading is `fields` (timegm); fields out of range are normalised.
std::int64_t from_utc_fields(const std::tm& fields);

}  // namespace platform::local_time
