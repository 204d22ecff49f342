#pragma once
// The wall clock, and the time texts that need no time zone.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace base::time {

// Every reading of the wall clock goes through here: whole Unix seconds now, 0 before 1970,
// or the pinned instant while a PinnedClock lives.
std::int64_t now_epoch_secs();

// now_epoch_secs for callers that must not act on a clock set before 1970 (alarms, spool
// rows): throws Stop "System clock before UNIX epoch" then.
std::int64_t now_epoch_secs_or_stop();

// The wall clock as a time point: the pinned instant while a PinnedClock lives, else the
// system's now, to the precision the system gives.
std::chrono::system_clock::time_point now();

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

// True when day `day` of month `month` (1 to 12) exists in year `year` of the Gregorian
// calendar.
bool valid_date(int year, int month, int day);

// Unix seconds of a UTC calendar reading whose date is valid_date (hour, minute and second are
// taken as they are).
std::int64_t utc_seconds(int year, int month, int day, int hour, int minute, int second);

// Unix seconds of an RFC 3339 date-time ("2026-03-29T15:30:00Z", "...+02:00", fractions
// dropped); nothing when the text is not one.
std::optional<std::int64_t> parse_rfc3339(const std::string& text);

}  // namespace base::time
