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

inline constexpr const char* kNoFakeClaudeOnWindows =
    "the stand-in claude (fake_claude) and the symbolic link that names it are POSIX only";
inline constexpr const char* kNoGitUnderWine = "git is not installed inside the Wine prefix";
inline constexpr const char* kNoSymlinksUnderWine = "Wine cannot create symbolic links";

}  // namespace testsupport
