// The end of a psyche wrapper whose psyche is the real Claude Code CLI in the middle of a Bash
// tool call: the CLI starts the tool's command in a process group of its own, and neither a
// stop request to the wrapper nor a revive after the wrapper was killed leaves it running.
#include <gtest/gtest.h>

#include "host/host_harness.hpp"
#include "platform/spawn.hpp"
#include "platform/stop_signals.hpp"
#include "platform/this_process.hpp"
#include "state/zibery.hpp"
#include "support/perch_fixture.hpp"
#include "support/test_support.hpp"

namespace hosttest {
namespace {

namespace fs = std::filesystem;
using testsupport::eventually;
using testsupport::KnownProcess;

using WrapperEndsHost = HostTest;

std::uint32_t pid_read_from(const fs::path& file) {
    const std::string text = testsupport::read_file(file);
    return text.find_first_not_of("0123456789\n") != std::string::npos || text.size() < 2
               ? 0
               : static_cast<std::uint32_t>(std::stoul(text));
}

TEST_F(WrapperEndsHost, ToolProcessesOfATurnEndWithTheirWrapper) {
    const fs::path tool_pid = host().root() / "tool.pid";
    host().server().script({
        {.match = "QQTOOL",
         .steps = {Step::bash("echo $$ > " + shell_quote({tool_pid.string()}) + "; sleep 600"),
                   Step::say("done")}},
        {.match = "", .steps = {Step::say("Ready.")}},
    });
    perchtest::make_perch({.id = "t",
                           .state = "live",
                           .pid = "\"BUSY\"",
                           .parent_pid = platform::this_process::pid()});
    const auto zib = [&](std::vector<std::string> args, std::string in = "") {
        return testsupport::run_zib(
            args,
            {.stdin_text = std::move(in), .env = host().env_changes(), .cwd = host().project()});
    };
    const fs::path psyche_dir = state::zibery::perch_dir("t-psyche");
    const auto log = [&] { return testsupport::read_file(psyche_dir / "wrapper.log"); };

    for (const bool stop_request : {true, false}) {
        SCOPED_TRACE(stop_request ? "stop request" : "killed, then revived");
        std::error_code ec;
        fs::remove(tool_pid, ec);
        const auto started = zib({"live", "revive", "t"});
        ASSERT_EQ(started.exit_code, 0) << started.err;
        const KnownProcess wrapper(pid_read_from(state::zibery::wrapper_pid_file("t")));
        ASSERT_EQ(zib({"send", "t-psyche", "alice"}, "QQTOOL").exit_code, 0);
        ASSERT_TRUE(eventually([&] { return pid_read_from(tool_pid) != 0; }, 60000)) << log();
        const KnownProcess tool(pid_read_from(tool_pid));

        if (stop_request) {
            ASSERT_TRUE(platform::stop_signals::request_stop(wrapper.pid));
            ASSERT_TRUE(eventually([&] { return wrapper.gone(); }, 30000)) << log();
            EXPECT_TRUE(eventually([&] { return tool.gone(); }, 10000));
            EXPECT_FALSE(fs::exists(psyche_dir / "ready"));
        } else {
            platform::spawn::kill_pid(wrapper.pid);
            ASSERT_TRUE(eventually([&] { return wrapper.gone(); }, 30000));
            // The tool carries the agent's mark: a revive finds it though its wrapper is gone.
            const auto revived = zib({"live", "revive", "t"});
            ASSERT_EQ(revived.exit_code, 0) << revived.err;
            EXPECT_TRUE(tool.gone());
        }
    }
    ASSERT_EQ(zib({"live", "stop", "t"}).exit_code, 0);
}

}  // namespace
}  // namespace hosttest
