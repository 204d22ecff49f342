#include "platform/local_time.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <string>

#include "base/time.hpp"
#include "support/test_support.hpp"
#include "support/wine.hpp"

namespace ctime_ = base::time;
namespace ltime = platform::local_time;

using testsupport::ScopedTz;

namespace {

const std::regex kStamp(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} (PST|PDT|PT))");

}  // namespace

TEST(FormatTimestamp, ZoneWordFollowsTheUtcOffset) {
    EXPECT_EQ(ltime::zone_word(-28800), "PST");
    EXPECT_EQ(ltime::zone_word(-25200), "PDT");
    for (long other : {0L, 3600L, -28800L + 1, -21600L, 28800L})
        EXPECT_EQ(ltime::zone_word(other), "PT") << other;

    // Fixed-offset zones give the word whatever the date is.
    const std::pair<std::string, std::string> zones[] = {
        {"PST8", " PST"}, {"MST7", " PDT"}, {"UTC0", " PT"}, {"XYZ-5:30", " PT"}};
    for (const auto& [tz, word] : zones) {
        ScopedTz scoped(tz);
        const std::string s = ltime::format_timestamp();
        EXPECT_TRUE(s.ends_with(word)) << tz << ": " << s;
        EXPECT_EQ(s.size(), 19 + word.size()) << s;
        EXPECT_TRUE(std::regex_match(s, kStamp)) << s;
    }
}

// "PST8PDT": the Pacific zone in the form both C runtimes read (Windows' knows no zone names).
// Mid-May and New Year's Eve: the same under the US daylight rules of before and after 2007
// (Windows' C runtime knows only the older). The word follows the offset, not tm_isdst, which
// Wine's C runtime leaves 0 even where it applies the daylight offset; and Wine's applies none
// once it has read the system's zone, which this test program may have done before.
TEST(FormatTimestamp, LosAngelesUsesStandardOrDaylightWord) {
    ScopedTz scoped("PST8PDT");
    for (const auto& [epoch, stamp] : {std::pair{1767225600, "2025-12-31 16:00:00 PST"},
                                       std::pair{1778683345, "2026-05-13 07:42:25 PDT"}}) {
        if (testsupport::under_wine() && epoch == 1778683345) continue;
        const ctime_::PinnedClock at(epoch);
        EXPECT_EQ(ltime::format_timestamp(), stamp);
    }
}

TEST(FormatTimestamp, WallClockIsTheLocalTime) {
    ScopedTz scoped("PST8");
    const std::time_t before = testsupport::system_epoch_secs();
    const std::string s = ltime::format_timestamp();
    const std::time_t after = testsupport::system_epoch_secs();
    auto text_of = [](std::time_t t) {
        const std::tm utc = platform::local_time::utc(t - 8 * 3600).value();
        char buf[32];
        std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &utc);
        return std::string(buf);
    };
    const std::string wall = s.substr(0, 19);
    EXPECT_TRUE(wall == text_of(before) || wall == text_of(after)) << s;
}

TEST(IsoTexts, LocalWithOffsetAndUtc) {
    {
        ScopedTz scoped("PST8");
        EXPECT_EQ(ltime::format_local_iso_offset(1713600000), "2024-04-20T00:00:00-08:00");
    }
    {
        ScopedTz scoped("UTC0");
        EXPECT_EQ(ltime::format_local_iso_offset(1713600000), "2024-04-20T08:00:00+00:00");
    }
    {
        ScopedTz scoped("IST-5:30");
        EXPECT_EQ(ltime::format_local_iso_offset(0), "1970-01-01T05:30:00+05:30");
    }
    {
        // Mid-May and New Year's Eve: the same under the US daylight rules of before and after
        // 2007 (Windows' C runtime knows only the older; Wine's forgets the rule once it has
        // read the system's zone, as it did when the zones above were let go).
        ScopedTz scoped("PST8PDT");
        if (!testsupport::under_wine()) {
            EXPECT_EQ(ltime::format_local_iso_offset(1778683345), "2026-05-13T07:42:25-07:00");
        }
        EXPECT_EQ(ltime::format_local_iso_offset(1767225600), "2025-12-31T16:00:00-08:00");
    }
    EXPECT_EQ(ltime::format_utc_iso(1713600000), "2024-04-20T08:00:00Z");
    EXPECT_EQ(ltime::format_utc_iso(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(ltime::format_utc_iso(-1), "1969-12-31T23:59:59Z");
}

namespace {

TEST(WallClock, PinnedClockHoldsNowAndComesBack) {
    const auto before = testsupport::system_epoch_secs();
    {
        const ctime_::PinnedClock outer(1000);
        EXPECT_EQ(ctime_::now_epoch_secs(), 1000);
        {
            const ctime_::PinnedClock inner(2000);
            EXPECT_EQ(ctime_::now_epoch_secs(), 2000);
        }
        EXPECT_EQ(ctime_::now_epoch_secs(), 1000);
        const ScopedTz utc("UTC");
        EXPECT_EQ(ltime::format_timestamp(), "1970-01-01 00:16:40 PT");
    }
    const auto now = ctime_::now_epoch_secs();
    EXPECT_GE(now, before);
    EXPECT_LE(now, testsupport::system_epoch_secs());
}

}  // namespace
