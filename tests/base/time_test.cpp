/*
 * Checks the helpers in base::time. relative_time turns the seconds between two epoch instants
 * into a short "ago" text, and parse_rfc3339 reads timestamps into epoch seconds or nullopt.
 * valid_date and utc_seconds do calendar arithmetic. PinnedClock fixes what now_epoch_secs,
 * now_epoch_secs_or_stop and now return while it is in scope, and once it is destroyed now()
 * follows the system clock again.
 */
#include "base/time.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "base/error.hpp"

// Each unit takes over at its first whole value, and the count is floored: a month is 2592000
// seconds, 30 days, so 2591999 still reads 4w; a year is 31536000 seconds, 365 days, so 31535999
// reads 12mo.
TEST(RelativeTime, Boundaries) {
    const std::pair<std::int64_t, std::string> cases[] = {
        {30, "30s ago"},        {59, "59s ago"},      {60, "1m ago"},       {300, "5m ago"},
        {3599, "59m ago"},      {3600, "1h ago"},     {10800, "3h ago"},    {86399, "23h ago"},
        {86400, "1d ago"},      {172800, "2d ago"},   {604799, "6d ago"},   {604800, "1w ago"},
        {1209600, "2w ago"},    {2591999, "4w ago"},  {2592000, "1mo ago"}, {5184000, "2mo ago"},
        {31535999, "12mo ago"}, {31536000, "1y ago"}, {63072000, "2y ago"},
    };
    for (const auto& [now, want] : cases) EXPECT_EQ(base::time::relative_time(0, now), want) << now;
}

TEST(RelativeTime, ZeroFutureAndSaturation) {
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    // A zero gap, or a negative one where then lies after now, reads as 0s ago.
    EXPECT_EQ(base::time::relative_time(1000, 1000), "0s ago");
    EXPECT_EQ(base::time::relative_time(2000, 1000), "0s ago");
    // max minus min overflows a 64-bit integer; the gap is clamped to the largest value,
    // 9223372036854775807 seconds, which floored by 31536000 gives 292471208677 years.
    EXPECT_EQ(base::time::relative_time(min, max), "292471208677y ago");
    EXPECT_EQ(base::time::relative_time(max, min), "0s ago");
    // From -100 to 20 is 120 seconds, two whole minutes.
    EXPECT_EQ(base::time::relative_time(-100, 20), "2m ago");
}

TEST(IsoTexts, ParseRfc3339) {
    // An offset is subtracted to reach UTC, so 10:00+02:00 and 00:00-08:00 are both 08:00Z;
    // lowercase t and z are accepted, and fractional seconds are dropped, not rounded. Anything
    // but a full date, T, time and a colon-separated zone is refused, as are impossible dates,
    // hour 24 and a 24-hour offset.
    const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
        {"2024-04-20T08:00:00Z", 1713600000},
        {"2024-04-20T10:00:00+02:00", 1713600000},
        {"2024-04-20T00:00:00-08:00", 1713600000},
        {"2024-04-20t08:00:00z", 1713600000},
        {"2024-04-20T08:00:00.999Z", 1713600000},
        {"1970-01-01T00:00:00Z", 0},
        {"1969-12-31T23:59:59Z", -1},
        {"2024-02-29T00:00:00Z", 1709164800},
        {"", std::nullopt},
        {"not-a-timestamp", std::nullopt},
        {"2024-04-20T08:00:00", std::nullopt},       // no zone
        {"2024-04-20 08:00:00Z", std::nullopt},      // blank for T
        {"2024-04-20T08:00:00Z ", std::nullopt},     // trailing text
        {"2024-04-20T08:00:00+0200", std::nullopt},  // offset without colon
        {"2023-02-29T00:00:00Z", std::nullopt},
        {"2024-13-01T00:00:00Z", std::nullopt},
        {"2024-04-20T24:00:00Z", std::nullopt},
        {"2024-04-20T08:00:00.Z", std::nullopt},
        {"2024-04-20T08:00:00+24:00", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(base::time::parse_rfc3339(text), want) << text;
}

TEST(WallClock, APinnedClockReachesEveryReading) {
    {
        // The pin lasts for this block only; the next block pins a new value.
        const base::time::PinnedClock pinned(1'700'000'000);
        EXPECT_EQ(base::time::now_epoch_secs(), 1'700'000'000);
        EXPECT_EQ(base::time::now_epoch_secs_or_stop(), 1'700'000'000);
        EXPECT_EQ(base::time::now(),
                  std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)));
    }
    {
        // A clock before 1970: the plain reading says it as it is, the checked one refuses.
        const base::time::PinnedClock pinned(-5);
        // A pinned time before the epoch makes the checked reading throw base::Stop.
        EXPECT_THROW((void)base::time::now_epoch_secs_or_stop(), base::Stop);
    }
    // With no pin alive, now() must fall between two real system clock readings.
    const auto before = std::chrono::system_clock::now();
    const auto now = base::time::now();
    EXPECT_GE(now, before);
    EXPECT_LE(now, std::chrono::system_clock::now());
}

// Leap years follow the Gregorian rule: 2000 is divisible by 400 and has 29 February, while 1900
// is divisible by 100 and does not.
TEST(Calendar, DatesThatExistAndTheirSeconds) {
    const struct {
        int year, month, day;
        bool valid;
    } dates[] = {{2024, 2, 29, true},  {2023, 2, 29, false}, {2000, 2, 29, true},
                 {1900, 2, 29, false}, {2026, 4, 30, true},  {2026, 4, 31, false},
                 {2026, 12, 31, true}, {2026, 13, 1, false}, {2026, 0, 1, false},
                 {2026, 1, 0, false}};
    for (const auto& d : dates)
        EXPECT_EQ(base::time::valid_date(d.year, d.month, d.day), d.valid)
            << d.year << "-" << d.month << "-" << d.day;
    EXPECT_EQ(base::time::utc_seconds(1970, 1, 1, 0, 0, 0), 0);
    EXPECT_EQ(base::time::utc_seconds(1969, 12, 31, 23, 59, 59), -1);
    EXPECT_EQ(base::time::utc_seconds(2000, 3, 1, 0, 0, 0), 951868800);
    // This agrees with the parse_rfc3339 table: 1709164800 for the start of that day plus 86399
    // seconds.
    EXPECT_EQ(base::time::utc_seconds(2024, 2, 29, 23, 59, 59), 1709251199);
}
