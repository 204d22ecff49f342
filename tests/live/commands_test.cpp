// `live list` reads each live perch's start time back from its record.
#include <gtest/gtest.h>

#include <string>

#include "base/time.hpp"
#include "platform/local_time.hpp"
#include "support/perch_fixture.hpp"
#include "support/test_support.hpp"

namespace {

// The age in the listing is worked out from the started field in each perch's record, with both
// the writer and the CLI set to UTC, and a start that cannot be parsed shows a dash in its row.
TEST(LiveList, AgeComesFromTheRecordedLocalStartTime) {
    testsupport::TempHome home;
    testsupport::ScopedTz tz("UTC");
    const auto now = base::time::now_epoch_secs();
    std::string two_hours_ago;
    {
        // Pinning the clock at two hours and thirty seconds back makes format_timestamp give that
        // past moment, so the row should read 2h.
        base::time::PinnedClock pin(now - 2 * 3600 - 30);
        two_hours_ago = platform::local_time::format_timestamp();
    }
    perchtest::make_perch({.id = "agelive", .state = "live", .started = two_hours_ago});
    perchtest::make_perch({.id = "badstart", .state = "live", .started = "not a time"});
    const auto r = testsupport::run_zib({"live", "list", "--all"}, {.env = {{"TZ", "UTC"}}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // row returns the output from the perch id up to the next line feed, or an empty string when
    // the id is missing, so each check looks at that perch's row only.
    const auto row = [&](const std::string& id) {
        const auto at = r.out.find(id);
        return at == std::string::npos ? std::string()
                                       : r.out.substr(at, r.out.find('\n', at) - at);
    };
    EXPECT_NE(row("agelive").find("  2h ago  "), std::string::npos) << r.out;
    EXPECT_NE(row("badstart").find("  -  "), std::string::npos) << r.out;
}

}  // namespace
