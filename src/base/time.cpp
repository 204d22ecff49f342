/*
 * Reads the wall clock and parses and formats times. All three clock readers check the
 * process-wide pinned_now first, which PinnedClock sets and later restores. relative_time works
 * only on its arguments. parse_rfc3339 checks the date with valid_date and computes seconds
 * through utc_seconds and days_from_civil.
 */
#include "base/time.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <limits>

#include "base/error.hpp"

namespace base::time {
namespace {

// The sentinel is the smallest int64, so every other instant, negative ones included, can be
// pinned.
constexpr std::int64_t kNotPinned = std::numeric_limits<std::int64_t>::min();
std::atomic<std::int64_t> pinned_now{kNotPinned};

}  // namespace

std::int64_t now_epoch_secs() {
    if (const auto pinned = pinned_now.load(std::memory_order_relaxed); pinned != kNotPinned)
        return pinned;
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // duration_cast truncates toward zero, and a clock set before 1970 gives a negative count,
    // which is clamped to 0.
    return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

std::int64_t now_epoch_secs_or_stop() {
    if (const auto pinned = pinned_now.load(std::memory_order_relaxed); pinned != kNotPinned) {
        if (pinned < 0) base::stop("System clock before UNIX epoch");
        return pinned;
    }
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // The raw tick count is tested before the cast, so even a fraction of a second before the
    // epoch stops instead of truncating to 0.
    if (since.count() < 0) base::stop("System clock before UNIX epoch");
    return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

std::chrono::system_clock::time_point now() {
    if (const auto pinned = pinned_now.load(std::memory_order_relaxed); pinned != kNotPinned)
        return std::chrono::system_clock::time_point(std::chrono::seconds(pinned));
    return std::chrono::system_clock::now();
}

// exchange installs the new pin and returns the old one in one step, so nested PinnedClocks
// restore correctly when destroyed in reverse order.
PinnedClock::PinnedClock(std::int64_t epoch) : previous_(pinned_now.exchange(epoch)) {}
PinnedClock::~PinnedClock() { pinned_now.store(previous_); }

std::string relative_time(std::int64_t then, std::int64_t now) {
    std::int64_t age = 0;
    // The compiler builtin reports overflow instead of wrapping, and the age then saturates. A
    // negative age (a future instant) becomes 0.
    if (__builtin_sub_overflow(now, then, &age))
        age = now > then ? std::numeric_limits<std::int64_t>::max()
                         : std::numeric_limits<std::int64_t>::min();
    if (age < 0) age = 0;
    struct Row {
        std::int64_t below, divisor;
        const char* unit;
    };
    // An age below `below` seconds is shown as age / divisor in `unit`. Example: 4000 s is below
    // 86400 but not below 3600, so 4000 / 3600 gives "1h ago". Months count 30 days, and from 365
    // days on the age is given in years.
    static constexpr Row rows[] = {{60, 1, "s"},           {3600, 60, "m"},
                                   {86400, 3600, "h"},     {604800, 86400, "d"},
                                   {2592000, 604800, "w"}, {31536000, 2592000, "mo"}};
    for (const Row& r : rows)
        if (age < r.below) return fmt::format("{}{} ago", age / r.divisor, r.unit);
    return fmt::format("{}y ago", age / 31536000);
}

namespace {

// Reads exactly n decimal digits at pos. It returns false, leaving `out` untouched, when the text
// is too short or a byte is not a digit.
bool digits(const std::string& s, std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so the leap day falls at year end. Check with 1970-01-01: y
    // 1969, era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

bool valid_date(int year, int month, int day) {
    static constexpr int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month >= 1 && month <= 12 && day >= 1 &&
           day <= mdays[month - 1] + (month == 2 && leap ? 1 : 0);
}

std::int64_t utc_seconds(int year, int month, int day, int hour, int minute, int second) {
    return days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
           hour * 3600 + minute * 60 + second;
}

std::optional<std::int64_t> parse_rfc3339(const std::string& s) {
    int Y, M, D, h, m, sec;
    // digits checks its own bounds, so the size test can follow the first call. It must come
    // before the direct reads from s[4] on.
    if (!digits(s, 0, 4, Y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, M) || s[7] != '-' ||
        !digits(s, 8, 2, D) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) ||
        s[13] != ':' || !digits(s, 14, 2, m) || s[16] != ':' || !digits(s, 17, 2, sec))
        return std::nullopt;
    if (!valid_date(Y, M, D)) return std::nullopt;
    if (h > 23 || m > 59 || sec > 60) return std::nullopt;
    std::size_t i = 19;
    // Fraction digits are skipped, not kept, and a dot with no digit after it is refused.
    if (i < s.size() && s[i] == '.') {
        ++i;
        const std::size_t start = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        if (i == start) return std::nullopt;
    }
    if (i >= s.size()) return std::nullopt;
    long offset = 0;
    if (s[i] == 'Z' || s[i] == 'z') {
        ++i;
    } else if (s[i] == '+' || s[i] == '-') {
        int oh, om;
        // Each index is checked before it is read: digits guards its own range, and the i + 3 test
        // guards s[i + 3].
        if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' ||
            !digits(s, i + 4, 2, om) || oh > 23 || om > 59)
            return std::nullopt;
        // The offset is subtracted below, so "15:30:00+02:00" gives an offset of 7200 and so 13:30
        // UTC.
        offset = (s[i] == '-' ? -1 : 1) * (oh * 3600L + om * 60L);
        i += 6;
    } else {
        return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    // A leap second reads as the following second.
    return utc_seconds(Y, M, D, h, m, sec) - offset;
}

}  // namespace base::time
