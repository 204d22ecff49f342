#pragma once
// Broken-down times from the C library, the same on every platform: local time with its UTC
// offset, UTC time, and the instant of UTC fields; and the time texts made from them.
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

namespace platform::local_time {

struct Local {
    std::tm fields{};
    long utc_offset_secs = 0;  // east of UTC positive, daylight saving included
};

// `epoch` in the local time zone (TZ honoured); nothing when it cannot be represented.
std::optional<Local> local(std::int64_t epoch);

// `epoch` in UTC; nothing when it cannot be represented.
std::optional<std::tm> utc(std::int64_t epoch);

// Local time of base::time::now_epoch_secs as "%Y-%m-%d %H:%M:%S" plus " PST", " PDT" or " PT" by
// UTC offset.
std::string format_timestamp();
// Unix seconds of a format_timestamp text, read as local time (the zone word is not read back);
// nothing when the text does not begin with that form.
std::optional<std::int64_t> parse_timestamp(const std::string& text);

// The zone word for a UTC offset in seconds: -28800 "PST", -25200 "PDT", else "PT".
std::string zone_word(long utc_offset_secs);

// Local wall-clock time of `epoch` as "%Y-%m-%dT%H:%M:%S%:z" (e.g. 2026-05-13T07:42:25-07:00);
// nothing when the instant cannot be represented.
std::optional<std::string> format_local_iso_offset(std::int64_t epoch);

// UTC time of `epoch` as "%Y-%m-%dT%H:%M:%SZ"; nothing when it cannot be represented.
std::optional<std::string> format_utc_iso(std::int64_t epoch);

}  // namespace platform::local_time
