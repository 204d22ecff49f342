// Every POSIX stop signal a session may send reaches the newer build a poll handed off to.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "state/registry.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::BackgroundProcess;
using testsupport::eventually;

// For SIGINT and then SIGHUP, a poll must hand off to the newer build recorded below. The signal
// sent to the first process must then end both processes and remove the "dot" address from the
// registry.
TEST(PollHandoffPosix, InterruptAndHangUpReachTheNewerBuild) {
    testsupport::TempHome home;
    testsupport::TempDir config;
    testsupport::ScopedEnv config_env{"CLAUDE_CONFIG_DIR", config.path().string()};
    const fs::path install = config.path() / "install";
    fs::create_directories(install / "bin");
    fs::copy_file(testsupport::zib_binary(), install / "bin" / "zib");
    // The plugins record names the copied binary's folder at version 9.9.9. Encoding the path as
    // JSON keeps any quotes or backslashes in it valid.
    testsupport::write_file(config.path() / "plugins" / "installed_plugins.json",
                            R"({"version":2,"plugins":{"kvr@zunder":[{"installPath":)" +
                                nlohmann::json(install.string()).dump() +
                                R"(,"version":"9.9.9"}]}})");
    for (const int sig : {SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        BackgroundProcess poll({testsupport::zib_binary().string(), "poll", "dot"});
        std::uint32_t child = 0;
        // Waits up to 30 s until the copy runs below the poll and is the registered listener, so
        // the signal lands mid-stream rather than during start.
        ASSERT_TRUE(eventually(
            [&] {
                const auto newer = testsupport::descendant_running(
                    static_cast<std::uint32_t>(poll.pid()), install / "bin" / "zib");
                if (!newer) return false;
                child = *newer;
                return state::registry::lookup_pid("dot", home.zibery()) == child;
            },
            30000))
            << poll.err();
        poll.signal(sig);
        // A missing exit code within 20 s fails here, before the successor is looked at.
        ASSERT_TRUE(poll.wait(20000).has_value()) << "the first process did not end";
        EXPECT_TRUE(eventually([&] { return testsupport::process_gone(child); }))
            << "the newer build kept running";
        EXPECT_FALSE(state::registry::lookup_address("dot", home.zibery()));
    }
}

}  // namespace
