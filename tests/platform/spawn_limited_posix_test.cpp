// Time-limited runs fed on standard input: the whole input arrives, output is kept, and an
// overrun ends the child's whole process group.
#include <gtest/gtest.h>
#include <signal.h>

#include "platform/process.hpp"
#include "platform/spawn.hpp"
#include "state/perch_record.hpp"
#include "support/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using platform::spawn::spawn_capture_limited;

TEST(LimitedRun, LargeInputReachesTheChildWhileItsOutputIsRead) {
    std::string input;
    // Numbered lines are added until the text passes 3 MiB, far more than a pipe holds, so the run
    // must feed input while reading cat's echo, or both sides block.
    for (int i = 0; input.size() < 3 * 1024 * 1024; ++i)
        input += "line " + std::to_string(i) + "\n";
    const auto r = spawn_capture_limited("cat", {}, {}, {.std_in = input, .time_limit = 60s});
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->timed_out);
    EXPECT_EQ(r->output.exit_code, 0);
    EXPECT_EQ(r->output.std_out, input);
}

TEST(LimitedRun, ExitStatusErrorOutputAndAChildThatIgnoresItsInput) {
    const auto r =
        spawn_capture_limited("sh", {"-c", "echo out; echo err >&2; exit 3"}, {},
                              {.std_in = std::string(1024 * 1024, 'x'), .time_limit = 60s});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->output.exit_code, 3);
    EXPECT_EQ(r->output.std_out, "out\n");
    EXPECT_EQ(r->output.std_err, "err\n");
    EXPECT_FALSE(r->timed_out);
}

TEST(LimitedRun, OverrunEndsTheWholeGroupAndKeepsWhatWasWritten) {
    testsupport::TempDir dir;
    const auto pid_file = dir.path() / "grandchild";
    const auto r = spawn_capture_limited(
        "sh",
        {"-c", "sleep 300 & echo $! > \"$1\"; echo started; sleep 300", "sh", pid_file.string()},
        {}, {.std_in = "", .time_limit = 1s});
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->timed_out);
    EXPECT_EQ(r->output.std_out, "started\n");
    // An overrun reports exit code -1 but keeps the output written before the limit.
    EXPECT_EQ(r->output.exit_code, -1);
    const auto grandchild =
        static_cast<std::uint32_t>(std::stoul(testsupport::read_file(pid_file)));
    // The backgrounded sleep shares the child's process group, so ending the group must end it
    // within ten seconds.
    EXPECT_TRUE(testsupport::eventually(
        [&] { return !platform::process::is_process_alive(grandchild); }, 10000));
}

TEST(LimitedRun, EndsWithItsChildThoughWhatTheChildLeftHoldsItsOutput) {
    testsupport::TempDir dir;
    const auto pid_file = dir.path() / "left";
    const auto r = spawn_capture_limited(
        "sh", {"-c", "sleep 300 & echo $! > \"$1\"; echo answer", "sh", pid_file.string()}, {},
        {.std_in = "", .time_limit = 60s});
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->timed_out);
    EXPECT_EQ(r->output.exit_code, 0);
    EXPECT_EQ(r->output.std_out, "answer\n");
    const auto left = static_cast<std::uint32_t>(std::stoul(testsupport::read_file(pid_file)));
    // The left-behind sleep still holds the output pipe, yet the run returned once the shell
    // exited; the sleep must also be ended.
    EXPECT_TRUE(testsupport::eventually([&] { return platform::process::has_ended(left); }, 10000));
}

TEST(LimitedRun, ChildThatClosesItsOutputsButRunsOnIsStillLimited) {
    // After the exec, both pipes reach end of file while the child still runs, so only the time
    // limit can end it.
    const auto r = spawn_capture_limited("sh", {"-c", "exec >/dev/null 2>&1; sleep 300"}, {},
                                         {.std_in = "", .time_limit = 1s});
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->timed_out);
}

TEST(LimitedRun, ProgramThatCannotStartIsAnError) {
    EXPECT_FALSE(
        spawn_capture_limited("/nonexistent/claude", {}, {}, {.std_in = "x", .time_limit = 5s}));
    EXPECT_FALSE(spawn_capture_limited("no-such-program-zib-test", {}, {}, {.time_limit = 5s}));
}

TEST(LimitedRun, GivenEnvironmentIsTheWholeEnvironment) {
    const auto r =
        spawn_capture_limited("/usr/bin/env", {}, {{"ONLY", "this"}}, {.time_limit = 10s});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->output.std_out, "ONLY=this\n");
}

}  // namespace
