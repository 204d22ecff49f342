// The poll's drop-file scan, loop deadline and hand-off arguments.
#include "cmd/poll.hpp"

#include <gtest/gtest.h>

#include "base/path_text.hpp"
#include "base/time.hpp"
#include "state/zibery.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace cmd::poll;
using Clock = std::chrono::steady_clock;

// The scan for perch "ag" under an empty base returns nothing and creates no ".claude" folder, so
// a scan leaves the disk as it found it.
TEST(DropFiles, ScanFindsCommuneThenSignoff) {
    testsupport::TempDir base;
    EXPECT_TRUE(scan_drop_files(base.path(), "ag").empty());
    EXPECT_FALSE(fs::exists(base.path() / ".claude"));

    testsupport::write_file(base.path() / ".claude" / "ag-signoff.md", "");
    // With only the signoff file present, the result is one pair: kind "signoff" and a
    // forward-slash path to that file.
    auto only = scan_drop_files(base.path(), "ag");
    ASSERT_EQ(only.size(), 1u);
    EXPECT_EQ(only[0].first, "signoff");
    EXPECT_TRUE(only[0].second.ends_with("/.claude/ag-signoff.md"));

    testsupport::write_file(base.path() / ".claude" / "ag-commune.md", "body");
    // The commune file is written after signoff yet comes first, so the result is ordered by kind,
    // not by when the files appeared.
    auto both = scan_drop_files(base.path(), "ag");
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0].first, "commune");
    // The expected path is canonical and then slash-converted, so links in the temp folder are
    // resolved before the exact comparison.
    EXPECT_EQ(both[0].second, base::path_text::to_forward_slash(
                                  fs::canonical(base.path() / ".claude" / "ag-commune.md")));
    EXPECT_EQ(both[1].first, "signoff");
    // No returned path keeps a backslash or the "//?/" prefix a canonical long Windows path shows
    // once its slashes are turned.
    for (const auto& [kind, path] : both) {
        EXPECT_EQ(path.find('\\'), std::string::npos);
        EXPECT_FALSE(path.starts_with("//?/"));
    }
}

TEST(LoopDeadline, AlarmsShortenTheWaitButNeverOverflow) {
    auto near = [](Clock::time_point t, Clock::time_point want, std::chrono::milliseconds slack) {
        return t > want - slack && t < want + slack;
    };
    using namespace std::chrono_literals;
    // Both clocks are read back to back, so the monotonic deadline and the epoch-second alarm line
    // up within the slack.
    const auto now = Clock::now();
    const std::int64_t unix_now = base::time::now_epoch_secs();
    // Base 500 ms and an alarm 2 s away: the base is shorter and wins, giving about now + 500 ms.
    EXPECT_TRUE(near(compute_loop_deadline(500, unix_now + 2), now + 500ms, 200ms));
    // An alarm at the current second cuts a 5000 ms wait to about now; the 1000 ms slack covers
    // the fraction lost to whole epoch seconds.
    EXPECT_TRUE(near(compute_loop_deadline(5000, unix_now), now, 1000ms));
    EXPECT_TRUE(near(compute_loop_deadline(1000, std::nullopt), now + 1000ms, 200ms));
    // An alarm 100 s in the past also gives about now, not an earlier time.
    EXPECT_TRUE(near(compute_loop_deadline(5000, unix_now - 100), now, 1000ms));
    // Far-future alarms and huge bases saturate instead of wrapping into the past.
    EXPECT_GT(compute_loop_deadline(1000, INT64_MAX), now);
    EXPECT_GT(compute_loop_deadline(UINT64_MAX, std::nullopt), now + 24h);
    // INT64_MIN would overflow if subtracted from the current time; the deadline still comes out
    // near now.
    EXPECT_TRUE(near(compute_loop_deadline(1000, INT64_MIN), now, 1000ms));
}

TEST(Handoff, ArgumentsForTheNewerBuild) {
    using V = std::vector<std::string>;
    EXPECT_EQ(handoff_argv("scratch", false, false), (V{"poll", "--", "scratch", "listen"}));
    EXPECT_EQ(handoff_argv("s", true, false), (V{"poll", "--live", "--", "s", "listen"}));
    EXPECT_EQ(handoff_argv("s", false, true), (V{"poll", "--psyche", "--", "s", "listen"}));
    // With both flags set, only --psyche is passed.
    EXPECT_EQ(handoff_argv("s", true, true), (V{"poll", "--psyche", "--", "s", "listen"}));
    {
        // Unset means not a handoff child. The empty value below counts as set, so only the
        // variable's presence is tested.
        testsupport::ScopedEnv unset("ZIB_HANDOFF_CHILD", std::nullopt);
        EXPECT_FALSE(is_handoff_child());
    }
    testsupport::ScopedEnv empty("ZIB_HANDOFF_CHILD", "");
    EXPECT_TRUE(is_handoff_child());
}

}  // namespace
