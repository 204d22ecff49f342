// Hand-off of a poll to a newer installed build, with a copy of zib installed as the newer one.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#ifndef _WIN32
#include <signal.h>
#endif

#include "base/path_text.hpp"
#include "platform/stop_signals.hpp"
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
        fs::copy_file(testsupport::zib_binary(), newer_build());
        testsupport::write_file(config.path() / "plugins" / "installed_plugins.json",
                                R"({"version":2,"plugins":{"kvr@zunder":[{"installPath":)" +
                                    nlohmann::json(base::path_text::to_utf8(install)).dump() +
                                    R"(,"version":"9.9.9"}]}})");
    }

    fs::path newer_build() const {
        return config.path() / "install" / "bin" / testsupport::program_file("zib");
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

// `--setup` does the work of `setup` before anything else: the perch is set up even when the
// poll then leaves the hand-off to the wrapper.
TEST_F(PollHandoff, SetupComesFirstEvenWhenThePollDefers) {
    auto r = run_zib({"poll", "ann-psyche", "listen", "--psyche", "--once", "--setup"},
                     {.env = {{"ZIB_UNDER_WRAPPER", "1"}}});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "HANDOFF_DEFER:ann-psyche\n");
    const auto info = state::perch_record::read_info(home.zibery() / "ann-psyche" / "info.json");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->state, state::perch_record::PerchState::Psyche);
    EXPECT_FALSE(info->pid.number());  // no listener yet: the record says so
    EXPECT_TRUE(fs::exists(home.zibery() / "ann-psyche" / "ready"));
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
    EXPECT_EQ(poll.read_line(20000), "<EVENT type=\"msg\" from=\"dee\">after the hand-off</EVENT>");

    // Asking the recorded process to stop (as stop and clean-up do) ends the whole chain.
    ASSERT_TRUE(platform::stop_signals::request_stop(child));
    EXPECT_EQ(poll.wait(20000), 0);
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
    platform::stop_signals::request_stop(child);
    EXPECT_EQ(poll.wait(20000), 0);
}

// A stop request sent to the poll that handed off ends the newer build too, at start and
// mid-stream; the first process ends when its successor has.
TEST_F(PollHandoff, StopSignalsReachTheNewerBuild) {
    for (const bool wait_for_listener : {true, false}) {
        SCOPED_TRACE(wait_for_listener ? "mid-stream" : "at start");
        BackgroundProcess poll({testsupport::zib_binary().string(), "poll", "dot"});
        std::uint32_t child = 0;
        ASSERT_TRUE(eventually(
            [&] {
                const auto newer = testsupport::descendant_running(
                    static_cast<std::uint32_t>(poll.pid()), newer_build());
                if (!newer) return false;
                child = *newer;
                if (!wait_for_listener) return true;
                return state::registry::lookup_pid("dot", home.zibery()) == child;
            },
            30000))
            << poll.err();
        poll.stop();
        ASSERT_TRUE(poll.wait(20000).has_value()) << "the first process did not end";
        EXPECT_TRUE(eventually([&] { return testsupport::process_gone(child); }))
            << "the newer build kept running";
        EXPECT_FALSE(state::registry::lookup_address("dot", home.zibery()));
    }
}

#ifndef _WIN32
// The first process killed outright, with no chance to pass anything on: the newer build ends
// too, through its own teardown, instead of listening on as an orphan.
TEST_F(PollHandoff, AKilledFirstProcessTakesTheNewerBuildWithIt) {
    BackgroundProcess poll({testsupport::zib_binary().string(), "poll", "eve"});
    std::uint32_t child = 0;
    ASSERT_TRUE(eventually([&] {
        const auto newer =
            testsupport::descendant_running(static_cast<std::uint32_t>(poll.pid()), newer_build());
        if (!newer) return false;
        child = *newer;
        return state::registry::lookup_pid("eve", home.zibery()) == child;
    })) << poll.err();
    poll.signal(SIGKILL);
    // (Not poll.wait: that reads the output to its end, and a successor left running holds it.)
    ASSERT_TRUE(eventually([&] { return testsupport::process_gone(poll.pid()); }));
    const bool gone = eventually([&] { return testsupport::process_gone(child); }, 20000);
    if (!gone)
        ::kill(static_cast<pid_t>(child), SIGKILL);  // not left behind for the rest of the run
    EXPECT_TRUE(gone) << "the newer build kept running";
    EXPECT_FALSE(state::registry::lookup_address("eve", home.zibery()));
}

#endif

}  // namespace
