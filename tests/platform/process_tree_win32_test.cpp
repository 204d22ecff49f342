// Ending a live agent's process tree on Windows: the tree comes from a process snapshot.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/process.hpp"
#include "platform/process_tree.hpp"
#include "platform/self_exe.hpp"
#include "platform/spawn.hpp"
#include "state/perch_record.hpp"
#include "support/test_support.hpp"
#include "support/win_child.hpp"

namespace {

using testsupport::TempDir;
using testsupport::win::utf8;

TEST(WinLiveProcess, EndsAWrapperAndWhatItStarted) {
    TempDir dir;
    // The test child is copied under the name zib.exe and told to start a grandchild, write that
    // grandchild's pid to pid_file and sleep two minutes.
    const auto zib = testsupport::win::copy_child(dir.path(), "zib.exe");
    const auto pid_file = dir.path() / "grandchild";
    const auto pid = platform::spawn::spawn_detached_no_inherit(
        utf8(zib), {"spawnpid:" + utf8(pid_file), "sleep:120000"}, {});
    ASSERT_TRUE(pid) << pid.error();
    ASSERT_TRUE(
        testsupport::eventually([&] { return !testsupport::read_file(pid_file).empty(); }, 20000));
    const auto grandchild = testsupport::win::pid_in(testsupport::read_file(pid_file));

    // Its console host may be listed too.
    const auto below = platform::process_tree::descendants(*pid);
    // The grandchild must appear in the tree read from the snapshot below the wrapper.
    EXPECT_NE(std::find(below.begin(), below.end(), grandchild), below.end());
    // The walk must not include the test process itself.
    EXPECT_EQ(std::find(below.begin(), below.end(), ::GetCurrentProcessId()), below.end());
    EXPECT_FALSE(platform::process_tree::is_ours(::GetCurrentProcessId(), std::nullopt));
    // A record written before the process started names another process.
    EXPECT_FALSE(platform::process_tree::end_process_tree(*pid, 1000000000));
    EXPECT_TRUE(platform::process::is_process_alive(*pid));

    // With no recorded time, nothing rules the wrapper out, so it and its grandchild are both
    // ended.
    EXPECT_TRUE(platform::process_tree::end_process_tree(*pid, std::nullopt));
    EXPECT_TRUE(testsupport::win::ends(*pid));
    EXPECT_TRUE(testsupport::win::ends(grandchild));
}

TEST(WinLiveProcess, OwnExecutableIsThisFile) {
    const auto exe = platform::self_exe::path_or_name();
    EXPECT_TRUE(exe.is_absolute()) << exe.string();
    EXPECT_TRUE(std::filesystem::is_regular_file(exe));
}

}  // namespace
