#pragma once
// Skipping a test on Windows, with the reason, where the platform or Wine cannot show what the
// test checks.
#include <gtest/gtest.h>

#ifdef _WIN32
#define ZIB_SKIP_ON_WINDOWS(why) GTEST_SKIP() << (why)
#else
#define ZIB_SKIP_ON_WINDOWS(why) static_cast<void>(0)
#endif

namespace testsupport {

inline constexpr const char* kNoGitUnderWine = "git is not installed inside the Wine prefix";
inline constexpr const char* kNoSymlinksUnderWine = "Wine cannot create symbolic links";
// Wine's C runtime applies today's US dates to a TZ value such as "PST8PDT" only until it has
// read the system's time zone (a _tzset without TZ); after that, no daylight rule at all.
inline constexpr const char* kNoDaylightRuleFromTz =
    "the C runtime keeps no current daylight-saving rule for a TZ value: Windows' applies the "
    "US dates of before 2007, Wine's none once it has read the system's time zone";

}  // namespace testsupport
