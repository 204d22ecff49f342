// A live agent end to end through the binary, with the scriptable host stand-in as the
// psyche's `claude`: start brings it up, a commune reaches the psyche's session, stop brings
// everything down.
#include <gtest/gtest.h>

#include "live/context.hpp"
#include "state/perch_record.hpp"
#include "state/psyche_status.hpp"
#include "support/fake_claude_env.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::eventually;
using testsupport::read_file;
using testsupport::run_zib;

// The scripted host answers any input containing "COMMUNE (" with "noted", and anything else with
// "ok".
TEST(LiveAgentE2e, StartCommuneStopLeavesNothingRunning) {
    testsupport::TempHome home;
    testsupport::FakeClaude claude;
    testsupport::TempDir project;
    claude.script(R"({"rules":[{"match":"COMMUNE (","steps":[{"result":"noted"}]}],
                      "default":{"result":"ok"}})");
    const testsupport::RunOptions in_project{.cwd = project.path()};

    auto started = run_zib({"live", "start", "alpha"}, in_project);
    ASSERT_EQ(started.exit_code, 0) << started.err;
    // The wrapper's pid is read from the file that start wrote, so that its end can be checked
    // after stop.
    const auto wrapper = static_cast<std::uint32_t>(
        std::stoul(read_file(home.zibery() / ".psyche-wrapper-alpha.pid")));
    const fs::path log = home.zibery() / "alpha-psyche" / "wrapper.log";
    // Waits up to 30 s for the wrapper's log to show its first poll round, after which the
    // psyche's session is running.
    ASSERT_TRUE(eventually(
        [&] { return read_file(log).find("poll iteration 1 starting") != std::string::npos; },
        30000))
        << read_file(log);
    // The fresh session recorded its generation.
    const auto status = state::psyche_status::read_psyche_status("alpha");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->generation, 1u);

    auto communed = run_zib({"live", "commune", "alpha"},
                            {.stdin_text = "hello psyche\n", .cwd = project.path()});
    ASSERT_EQ(communed.exit_code, 0) << communed.err;
    std::string fed;
    ASSERT_TRUE(eventually(
        [&] {
            // Keeps the stdin of the most recent host call that carried the commune.
            for (const auto& call : claude.calls()) {
                const std::string in = call.value("stdin", "");
                if (in.find("COMMUNE (") != std::string::npos) fed = in;
            }
            return !fed.empty();
        },
        30000))
        << read_file(log);
    EXPECT_TRUE(fed.starts_with("<EVENT type=\"msg\" from=\"\">COMMUNE (")) << fed;
    EXPECT_NE(fed.find("): hello psyche</EVENT>"), std::string::npos) << fed;

    // The inner poll running now is the wrapper's child.
    std::vector<std::uint32_t> processes{wrapper};
    // The psyche perch's recorded pid, when it is readable and numeric, joins the wrapper's pid in
    // the list of processes that stop must end.
    if (auto record = state::perch_record::read_info(home.zibery() / "alpha-psyche" / "info.json"))
        if (auto pid = record->pid.number()) processes.push_back(*pid);

    auto stopped = run_zib({"live", "stop", "alpha"}, in_project);
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    EXPECT_EQ(stopped.out, "Stopped alpha (wrapper ended)\n");
    for (const auto pid : processes)
        EXPECT_TRUE(eventually([&] { return testsupport::process_gone(pid); })) << pid;
    // Stop also removes the psyche's ready marker and the wrapper's pid file.
    EXPECT_FALSE(fs::exists(home.zibery() / "alpha-psyche" / "ready"));
    EXPECT_FALSE(fs::exists(home.zibery() / ".psyche-wrapper-alpha.pid"));
}

}  // namespace
