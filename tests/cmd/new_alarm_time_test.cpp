/*
 * Tests parse_time_spec and the two parsers it dispatches to. A leading '+' sends the rest to
 * parse_relative_spec, which adds hours and minutes to the current time. Anything else goes to
 * parse_absolute_spec, which reads ISO-8601 with Z, a ±HH:MM offset, or a naive time taken in the
 * zone ScopedTz sets. Error texts are compared exactly, so the hint strings must match the
 * parser's wording.
 */
#include "cmd/new_alarm_time.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

#include "base/time.hpp"
#include "support/platform_skip.hpp"
#include "support/test_support.hpp"

using testsupport::ScopedTz;

namespace {

namespace fs = std::filesystem;
namespace na = cmd::new_alarm;

// Hint for specs that start with '+'; kAbsHint is used otherwise, so " +30m" with a leading space
// gets the absolute hint.
const std::string kRelHint = "expected +Nm, +Nh, or +NhMm";
const std::string kAbsHint =
    "expected ISO-8601 (2026-03-29T15:30:00) or relative (+30m, +2h, +1h30m)";

// ---------------------------------------------------------------- time specs

TEST(ParseTimeSpec, RelativeFormsAddToNow) {
    // Offsets are in seconds. Minutes are not limited to 59 (+1h90m is 9000), either part may be
    // negative (+1h-30m is 1800), and a second '+' is taken as the sign of the number (++30m is
    // 1800).
    const struct {
        const char* spec;
        std::int64_t offset;
    } cases[] = {
        {"+30m", 1800},   {"+1h30m", 5400},  {"+90m", 5400}, {"+2h", 7200},
        {"+1h", 3600},    {"+-5m", -300},    {"+0m", 0},     {"++30m", 1800},
        {"+1h90m", 9000}, {"+1h-30m", 1800}, {"+0h0m", 0},
    };
    // The clock is read on both sides of the call so the bound holds even if a second ticks during
    // parsing.
    for (const auto& c : cases) {
        const std::int64_t before = base::time::now_epoch_secs_or_stop();
        const auto got = na::parse_time_spec(c.spec);
        const std::int64_t after = base::time::now_epoch_secs_or_stop();
        ASSERT_TRUE(got.has_value()) << c.spec << ": " << got.error();
        EXPECT_GE(*got, before + c.offset) << c.spec;
        EXPECT_LE(*got, after + c.offset) << c.spec;
    }
}

// Some errors quote the text after the leading '+' ('1h30', 'h'), others the whole spec ('+xyz',
// '+1H30M'), so each expected text is spelled out in full.
TEST(ParseTimeSpec, ErrorTexts) {
    const struct {
        const char* spec;
        std::string error;
    } cases[] = {
        {"bad", "unrecognized time spec 'bad': " + kAbsHint},
        {"+xyz", "unrecognized time spec '+xyz': " + kRelHint},
        {"+1h30", "unrecognized time spec '1h30': " + kRelHint},
        {"+h", "invalid hours in 'h'"},
        {"+m", "invalid minutes in 'm'"},
        {"+1hm", "invalid minutes in '1hm'"},
        {"+ 30m", "invalid minutes in ' 30m'"},
        {"+1H30M", "unrecognized time spec '+1H30M': " + kRelHint},
        {"+30m ", "unrecognized time spec '+30m ': " + kRelHint},
        {" +30m", "unrecognized time spec ' +30m': " + kAbsHint},
        {"+", "unrecognized time spec '+': " + kRelHint},
        {"+-m", "invalid minutes in '-m'"},
        {"++-5m", "invalid minutes in '+-5m'"},
        {"+1.5h", "invalid hours in '1.5h'"},
        {"+1h2h3m", "invalid minutes in '1h2h3m'"},
        // Beyond 64 bits: a number that does not fit does not parse; an amount or a sum
        // that overflows is out of range.
        {"+99999999999999999999m", "invalid minutes in '99999999999999999999m'"},
        {"+9223372036854775807m", "time spec out of range in '9223372036854775807m'"},
        {"+-9223372036854775808m", "time spec out of range in '-9223372036854775808m'"},
        {"+2562047788015216h", "time spec out of range in '2562047788015216h'"},
        {"+2562047788015215h", "time spec out of range in '+2562047788015215h'"},
        // Fits 64 bits but lies past any year the calendar can show.
        {"+100000000000000h", "time spec out of range in '+100000000000000h'"},
    };
    for (const auto& c : cases) {
        const auto got = na::parse_time_spec(c.spec);
        ASSERT_FALSE(got.has_value()) << c.spec << " gave " << *got;
        EXPECT_EQ(got.error(), c.error) << c.spec;
    }
}

// parse_relative_spec takes the text after '+', yet its errors are the same texts parse_time_spec
// gives. "-9223372036854775808h" fits in int64 as a number, but multiplying it by 3600 overflows.
TEST(ParseTimeSpec, RelativeRestErrorsComeBackUnchanged) {
    EXPECT_EQ(na::parse_relative_spec("xyz").error(), "unrecognized time spec '+xyz': " + kRelHint);
    EXPECT_EQ(na::parse_relative_spec("1h30m").value(), 5400);
    EXPECT_EQ(na::parse_relative_spec("-9223372036854775808h").error(),
              "time spec out of range in '-9223372036854775808h'");
}

TEST(ParseAbsoluteSpec, OffsetsAndLocalTime) {
    ZIB_SKIP_ON_WINDOWS(testsupport::kNoDaylightRuleFromTz);
    // Los Angeles switches to PDT on 2026-03-08 and back to PST on 2026-11-01, so the naive cases
    // fall on both offsets.
    ScopedTz tz("America/Los_Angeles");
    const std::int64_t utc_1530 = 1774798200;  // 2026-03-29T15:30:00Z
    const struct {
        const char* spec;
        std::int64_t epoch;
    } cases[] = {
        {"2026-03-29T15:30:00Z", utc_1530},
        {"2026-03-29T15:30:00+02:00", utc_1530 - 7200},
        {"2026-03-29T15:30:00-07:00", utc_1530 + 7 * 3600},
        {"2026-03-29T15:30:00", utc_1530 + 7 * 3600},     // PDT
        {"2026-01-15T08:00:00", 1768435200 + 16 * 3600},  // PST: 16:00Z
        {"1969-12-31T16:00:00", 0},
        // Either side of the clock changes is one instant.
        {"2026-03-08T01:59:59", 1772963999},
        {"2026-03-08T03:00:00", 1772964000},
        {"2026-11-01T00:59:59", 1793519999},
        {"2026-11-01T02:00:00", 1793527200},
    };
    for (const auto& c : cases) {
        const auto got = na::parse_time_spec(c.spec);
        ASSERT_TRUE(got.has_value()) << c.spec << ": " << got.error();
        EXPECT_EQ(*got, c.epoch) << c.spec;
    }
}

TEST(ParseAbsoluteSpec, NaiveTimeFollowsTheZone) {
    ScopedTz tz("UTC0");
    EXPECT_EQ(na::parse_absolute_spec("2026-03-29T15:30:00").value(), 1774798200);
}

// Times in the spring gap never occur and times in the autumn overlap occur twice; both are
// refused instead of picking one instant.
TEST(ParseAbsoluteSpec, ClockChangeGapAndOverlapAreAmbiguous) {
    ScopedTz tz("America/Los_Angeles");
    for (const char* spec : {"2026-03-08T02:00:00", "2026-03-08T02:30:00", "2026-03-08T02:59:59",
                             "2026-11-01T01:00:00", "2026-11-01T01:30:00", "2026-11-01T01:59:59"}) {
        const auto got = na::parse_time_spec(spec);
        ASSERT_FALSE(got.has_value()) << spec << " gave " << *got;
        EXPECT_EQ(got.error(), fmt::format("ambiguous local datetime '{}'", spec));
    }
}

TEST(ParseAbsoluteSpec, MalformedForms) {
    ScopedTz tz("UTC0");
    // Missing T or seconds, fractions, one-digit months, impossible dates and times, an offset
    // without a colon, trailing space and the empty string all give the same unrecognized message
    // with the absolute hint.
    for (const char* spec : {"2026-03-29 15:30:00", "2026-03-29T15:30", "2026-03-29T15:30:00.5",
                             "2026-3-29T15:30:00", "2026-02-30T10:00:00", "2026-13-01T10:00:00",
                             "2026-03-29T24:00:00", "2026-03-29T15:60:00", "2026-03-29T15:30:60",
                             "2026-03-29T15:30:00+0200", "2026-03-29T15:30:00 ", "", "tomorrow"}) {
        const auto got = na::parse_time_spec(spec);
        ASSERT_FALSE(got.has_value()) << spec;
        EXPECT_EQ(got.error(), fmt::format("unrecognized time spec '{}': {}", spec, kAbsHint));
    }
    // 2024 is a leap year, so February 29 parses: 1709164800.
    EXPECT_EQ(na::parse_absolute_spec("2024-02-29T00:00:00").value(), 1709164800);  // leap day
}

}  // namespace
