#pragma once
// The wall clock, and time texts shown to people and to Claude.
#include <cstdint>
#include <optional>
#include <string>

namespace base::time {

// Every reading of the wall clock goes through here: whole Unix seconds now, 0 before 1970,
// or the pinned instant while a PinnedClock lives.
std::int64_t now_epoch_secs();

// Pins now_epoch_secs (and what reads it, format_timestamp included) to `epoch` for its
// lifetime, process-wide; the previous setting comes back on destruction. For tests.
class PinnedClock {
  public:
    explicit PinnedClock(std::int64_t epoch);
    ~PinnedClock();
    PinnedClock(const PinnedClock&) = delete;
    PinnedClock& operator=(const PinnedClock&) = delete;

  private:
    std::int64_t previous_;
};

// Age of `then` seen at `now`: "5m ago", "3h ago", ... ("0s ago" for a future instant).
std::string relative_time(std::int64_t then, std::int64_t now);

// Local time of now_epoch_secs as "%Y-%m-%d %H:%M:%S" plus " PST", " PDT" or " PT" by UTC offset.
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

// Unix seconds of an RFC 3339 date-time ("2026-03-29T15:30:00Z", "...+02:00", fractions
// dropped); nothing when the text is not one.
std::optional<std::int64_t> parse_rfc3339(const std::string& text);

}  // namespace base::time
