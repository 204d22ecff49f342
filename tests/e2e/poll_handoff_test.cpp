// Hand-off of a poll to a newer installed build, with a copy of zib installed as the newer one.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "state/perch_record.hpp"
#include "state/registry.hpp"
#include "state/spool.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::BackgroundProcess;
using testsupport::eventually;
using testsupport::run_zib;

class PollHandoff : public ::testing::Test {
  protected:
    void SetUp() override {
        const fs::path install = config.path() / "install";
        fs::create_directories(install / "bin");
        fs::copy_file(testsupport::zib_binary(), install / "bin" / "zib");
        testsupport::write_file(config.path() / "plugins" / "installed_plugins.json",
                                R"({"version":2,"plugins":{"kvr@zunder":[{"installPath":")" +
                                    install.string() + R"(","version":"9.9.9"}]}})");
    }

    testsupport::TempHome home;
    testsupport::TempDir config;
    testsupport::ScopedEnv config_env{"CLAUDE_CONFIG_DIR", config.path().string()};
};

TEST_F(PollHandoff, InnerPollUnderTheWrapperDefersWithExitTwoAndTouchesNothing) {
    auto r =
        run_zib({"poll", "ann-psyche", "listen", "--psyche", "--pulse-interval", "1", "--once"},
                {.env = {{"ZIB_UNDER_WRAPPER", "1"}}});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "HANDOFF_DEFER:ann-psyche\n");
    EXPECT_FALSE(fs::exists(home.zibery() / "ann-psyche"));
    EXPECT_FALSE(state::registry::lookup_address("ann-psyche", home.zibery()));
}

TEST_F(PollHandoff, OneShotPollDoesNotHandOff) {
    ASSERT_EQ(run_zib({"send", "bo", "x"}, {.stdin_text = "hi"}).exit_code, 0);
    auto r = run_zib({"poll", "bo", "--once"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "<EVENT type=\"msg\" from=\"x\">hi</EVENT>\n");
}

TEST_F(PollHandoff, StreamingPollRunsTheNewerBuildWhichKeepsThePerch) {
    BackgroundProcess poll({testsupport::zib_binary().string(), "poll", "cy", "--live"});
    // The newer build listens for the perch; the first process waits for it.
    std::uint32_t child = 0;
    // (The record is written right after the listener registers.)
    std::optional<state::perch_record::InfoJson> info;
    ASSERT_TRUE(eventually([&] {
        auto pid = state::registry::lookup_pid("cy", home.zibery());
        if (!pid || *pid == static_cast<std::uint32_t>(poll.pid())) return false;
        child = *pid;
        info = state::perch_record::read_info(home.zibery() / "cy" / "info.json");
        return info && info->pid.number() == child;
    })) << poll.err();
    EXPECT_EQ(info->state, state::perch_record::PerchState::Live);

    ASSERT_EQ(run_zib({"send", "cy", "dee"}, {.stdin_text = "after the hand-off"}).exit_code, 0);
    EXPECT_EQ(poll.read_line(5000), "<EVENT type=\"msg\" from=\"dee\">after the hand-off</EVENT>");

    // Ending the recorded process (as stop and clean-up do) ends the whole chain.
    ::kill(static_cast<pid_t>(child), SIGTERM);
    EXPECT_EQ(poll.wait(5000), 0);
    EXPECT_FALSE(state::registry::lookup_address("cy", home.zibery()));
}

// A build recorded while a stream waits is taken up at once, not at the next slow round.
TEST_F(PollHandoff, ABuildRecordedWhileAStreamWaitsIsTakenUpAtOnce) {
    const fs::path record = config.path() / "plugins" / "installed_plugins.json";
    const std::string text = testsupport::read_file(record);
    fs::remove(record);
    BackgroundProcess poll({testsupport::zib_binary().string(), "poll", "di"});
    const auto listener = [&] { return state::registry::lookup_pid("di", home.zibery()); };
    ASSERT_TRUE(eventually([&] { return listener() == static_cast<std::uint32_t>(poll.pid()); }))
        << poll.err();

    testsupport::write_file(record, text);
    std::uint32_t child = 0;
    ASSERT_TRUE(eventually(
        [&] {
            const auto pid = listener();
            if (!pid || *pid == static_cast<std::uint32_t>(poll.pid())) return false;
            child = *pid;
            return true;
        },
        10000))
        << "no hand-off within 10 s: " << poll.err();
    ::kill(static_cast<pid_t>(child), SIGTERM);
    EXPECT_EQ(poll.wait(5000), 0);
}

// The children of `pid`, from /proc.
std::vector<pid_t> children_of(pid_t pid) {
    std::istringstream in(testsupport::read_file("/proc/" + std::to_string(pid) + "/task/" +
                                                 std::to_string(pid) + "/children"));
    std::vector<pid_t> out;
    for (pid_t child; in >> child;) out.push_back(child);
    return out;
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// A stop signal sent to the poll that handed off ends the newer build too, at start and
// mid-stream; the first process ends when its successor has.
TEST_F(PollHandoff, StopSignalsReachTheNewerBuild) {
    struct Case {
        int sig;
        bool wait_for_listener;
    };
    for (const Case c :
         {Case{SIGTERM, true}, Case{SIGINT, true}, Case{SIGHUP, true}, Case{SIGTERM, false}}) {
        SCOPED_TRACE(std::string(strsignal(c.sig)) +
                     (c.wait_for_listener ? " mid-stream" : " at start"));
        BackgroundProcess poll({testsupport::zib_binary().string(), "poll", "dot"});
        pid_t child = 0;
        ASSERT_TRUE(eventually([&] {
            const auto kids = children_of(poll.pid());
            if (kids.empty()) return false;
            child = kids.front();
            if (!c.wait_for_listener) return true;
            return state::registry::lookup_pid("dot", home.zibery()) ==
                   static_cast<std::uint32_t>(child);
        })) << poll.err();
        poll.signal(c.sig);
        ASSERT_TRUE(poll.wait(20000).has_value()) << "the first process did not end";
        EXPECT_TRUE(eventually([&] { return !alive(child); })) << "the newer build kept running";
        EXPECT_FALSE(state::registry::lookup_address("dot", home.zibery()));
    }
}

// The first process killed outright, with no chance to pass anything on: the newer build ends
// too, through its own teardown, instead of listening on as an orphan.
TEST_F(PollHandoff, AKilledFirstProcessTakesTheNewerBuildWithIt) {
    BackgroundProcess poll({testsupport::zib_binary().string(), "poll", "eve"});
    pid_t child = 0;
    ASSERT_TRUE(eventually([&] {
        const auto kids = children_of(poll.pid());
        if (kids.empty()) return false;
        child = kids.front();
        return state::registry::lookup_pid("eve", home.zibery()) ==
               static_cast<std::uint32_t>(child);
    })) << poll.err();
    poll.signal(SIGKILL);
    // (Not poll.wait: that reads the output to its end, and a successor left running holds it.)
    ASSERT_TRUE(eventually([&] { return testsupport::process_gone(poll.pid()); }));
    const bool gone = eventually([&] { return testsupport::process_gone(child); }, 20000);
    if (!gone) ::kill(child, SIGKILL);  // not left behind for the rest of the run
    EXPECT_TRUE(gone) << "the newer build kept running";
    EXPECT_FALSE(state::registry::lookup_address("eve", home.zibery()));
}

}  // namespace
