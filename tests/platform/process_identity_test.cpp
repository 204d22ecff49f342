/*
 * Checks the process identity queries against the test process itself. This process must count as
 * the program both with no recorded start time and with a record dated now. Pids that no process
 * can hold never count. A record dated a minute before this process's own start time is taken to
 * name an earlier process.
 */
#include "platform/process_identity.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <ctime>

#include "platform/this_process.hpp"

namespace {

using platform::process_identity::is_zib_process;
using platform::process_identity::process_start_epoch;

std::uint32_t self_pid() { return platform::this_process::pid(); }

TEST(ProcessIdentity, ThisRunningBuildIsOurs) {
    EXPECT_TRUE(is_zib_process(self_pid(), std::nullopt));
    EXPECT_TRUE(is_zib_process(self_pid(), std::time(nullptr)));
}

TEST(ProcessIdentity, ImpossiblePidsAreNeverOurs) {
    // The three pids are zero and two values past INT_MAX; each must read as not ours without
    // anything being found for it.
    for (const std::uint32_t pid : {0u, static_cast<std::uint32_t>(INT_MAX) + 1u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(pid);
        EXPECT_FALSE(is_zib_process(pid, std::nullopt));
    }
}

TEST(ProcessIdentity, AProcessStartedAfterTheRecordIsNotTheRecordedOne) {
    const auto started = process_start_epoch(self_pid());
    ASSERT_TRUE(started.has_value());
    const std::int64_t now = std::time(nullptr);
    // The start time may be at most one second past now, which allows for whole-second rounding.
    EXPECT_LE(*started, now + 1);
    EXPECT_TRUE(is_zib_process(self_pid(), *started));
    // A record written well before this process began names some earlier process.
    EXPECT_FALSE(is_zib_process(self_pid(), *started - 60));
}

}  // namespace
