// The psyche wrapper through the built binary, started detached as a live start would: a
// message gets its reply, a notification reaches the Self, sign-off ends it after its final
// turn with nothing left running, and a newer installed build takes over the session.
#include <gtest/gtest.h>

#include "live/wrapper/lifecycle.hpp"
#include "platform/env.hpp"
#include "platform/spawn.hpp"
#include "state/spool.hpp"
#include "state/zibery.hpp"
#include "support/fake_claude_env.hpp"
#include "support/live_agent_fixture.hpp"
#include "support/perch_fixture.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::eventually;
using testsupport::run_zib;

// Each test starts with the agent made by make_agent. claude, start_wrapper, wait_log, log, rows,
// psyche_dir and started come from LiveAgentTest.
class PsycheWrapperE2e : public perchtest::LiveAgentTest {
  protected:
    void SetUp() override { make_agent(); }
};

TEST_F(PsycheWrapperE2e, ReplyAndNotifyDeliveredThenSignoffEndsItAfterTheFinalTurn) {
    // The fake host answers a QQHELLO turn with a reply for the sender and a notify for the Self,
    // and answers the sign-off event with plain text.
    claude.script(R"({"rules":[{"match":"QQHELLO","steps":[{"result":
        "<zib:reply>hello alice</zib:reply><zib:notify>alice called</zib:notify>"}]},
        {"match":"init_signoff","steps":[{"result":"farewell"}]}]})");
    const auto wrapper = start_wrapper(testsupport::zib_binary());
    // Sending waits for the wrapper's first poll iteration so the message does not race the
    // wrapper's start.
    ASSERT_TRUE(wait_log("poll iteration 1 starting")) << log();

    auto sent = run_zib({"send", "t-psyche", "alice"}, {.stdin_text = "QQHELLO"});
    ASSERT_EQ(sent.exit_code, 0) << sent.err;
    // The reply must land in alice's spool and the notify in t's spool, both within 30 s.
    ASSERT_TRUE(
        eventually([&] { return rows("alice").size() == 1 && rows("t").size() == 1; }, 30000))
        << log();
    EXPECT_EQ(rows("alice")[0].body, "hello alice");
    EXPECT_EQ(rows("alice")[0].from_id, "t-psyche");
    EXPECT_EQ(rows("t")[0].body, "alice called");

    // The newline in the final message is checked below as <br> in the sign-off event.
    auto signoff = run_zib({"live", "signoff", "t", "-m", "see you\ntomorrow"});
    ASSERT_EQ(signoff.exit_code, 0) << signoff.err;
    ASSERT_TRUE(eventually([&] { return wrapper.gone(); }, 30000)) << log();

    const auto calls = claude.calls();
    // Three host calls are expected: one before any message, the QQHELLO turn, and the final
    // sign-off turn at index 2.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_TRUE(calls[2]["stdin"].get<std::string>().starts_with(R"(<EVENT type="init_signoff")"));
    EXPECT_NE(
        calls[2]["stdin"].get<std::string>().find("FINAL COMMUNE:<br>see you<br>tomorrow</EVENT>"),
        std::string::npos);
    EXPECT_NE(log().find("wrapper exiting"), std::string::npos);
    // Nothing it started is left: not the host runs, not the inner poll.
    for (const auto& call : calls) EXPECT_TRUE(testsupport::FakeClaude::ended(call));
    EXPECT_FALSE(perchtest::recorded_process(psyche_dir));
    EXPECT_FALSE(fs::exists(psyche_dir / "ready"));
    EXPECT_FALSE(fs::exists(home.zibery() / "t" / "ready"));
}

// A reply made while its target cannot keep it (the sender's perch folder cannot be made) is
// held, the notice behind it too, and both are kept once the target can take them.
TEST_F(PsycheWrapperE2e, AReplyThatCannotBeKeptIsHeldUntilItCanBe) {
    claude.script(R"({"rules":[{"match":"QQHELLO","steps":[{"result":
        "<zib:reply>hello alice</zib:reply><zib:notify>alice called</zib:notify>"}]}]})");
    // A plain file named alice stands where the sender's perch folder would be made, so the reply
    // cannot be kept. The notify is held behind it with one held delivery counted. Removing the
    // file lets both through.
    testsupport::write_file(home.zibery() / "alice", "a file where a perch would be");
    start_wrapper(testsupport::zib_binary());
    ASSERT_TRUE(wait_log("poll iteration 1 starting")) << log();

    ASSERT_EQ(run_zib({"send", "t-psyche", "alice"}, {.stdin_text = "QQHELLO"}).exit_code, 0);
    ASSERT_TRUE(wait_log("[HELD] REPLY to alice could not be kept")) << log();
    ASSERT_TRUE(wait_log("[HELD] NOTIFY to t waits behind 1 held deliveries")) << log();
    fs::remove(home.zibery() / "alice");
    ASSERT_TRUE(
        eventually([&] { return rows("alice").size() == 1 && rows("t").size() == 1; }, 30000))
        << log();
    EXPECT_EQ(rows("alice")[0].body, "hello alice");
    EXPECT_EQ(rows("t")[0].body, "alice called");
}

// The newer build is a copy of this binary, recorded at version 9.9.9 under a config folder of
// this test's own.
TEST_F(PsycheWrapperE2e, NewerInstalledBuildTakesOverTheSession) {
    testsupport::TempDir config;
    testsupport::ScopedEnv config_env{"CLAUDE_CONFIG_DIR", config.path().string()};
    const fs::path install = config.path() / "install";
    fs::create_directories(install / "bin");
    fs::copy_file(testsupport::zib_binary(), install / "bin" / testsupport::program_file("zib"));
    testsupport::write_file(config.path() / "plugins" / "installed_plugins.json",
                            R"({"version":2,"plugins":{"kvr@zunder":[{"installPath":)" +
                                testsupport::FakeClaude::quoted(install) +
                                R"(,"version":"9.9.9"}]}})");
    claude.script(
        R"({"rules":[{"match":"QQAFTER","steps":[{"result":"<zib:reply>still me</zib:reply>"}]}]})");

    const auto first = start_wrapper(testsupport::zib_binary());
    // The successor logs this when it resumes from wrapper-state.json instead of running
    // init_session again.
    ASSERT_TRUE(wait_log("HANDOFF: skipping init_session, rehydrated from wrapper-state.json"))
        << log();
    ASSERT_TRUE(eventually([&] { return first.gone(); }, 30000)) << log();
    const fs::path pid_file = state::zibery::wrapper_pid_file("t");
    // The successor's pid comes from the wrapper pid file. It is kept in started next to the first
    // wrapper.
    const auto successor = started.emplace_back(
        static_cast<std::uint32_t>(std::stoul(testsupport::read_file(pid_file))));
    EXPECT_NE(successor.pid, first.pid);
    EXPECT_FALSE(successor.gone());
    EXPECT_NE(log().find("HANDOFF wrapper: new pid=" + std::to_string(successor.pid) + ", exiting"),
              std::string::npos);
    // After the take-over the state file is gone but ready stays, so the perch is still served.
    EXPECT_FALSE(fs::exists(psyche_dir / "wrapper-state.json"));
    EXPECT_TRUE(fs::exists(psyche_dir / "ready"));

    ASSERT_EQ(run_zib({"send", "t-psyche", "bo"}, {.stdin_text = "QQAFTER"}).exit_code, 0);
    ASSERT_TRUE(eventually([&] { return rows("bo").size() == 1; }, 30000)) << log();
    EXPECT_EQ(rows("bo")[0].body, "still me");
    // One fresh session, by the first build; the successor resumed the same one.
    const auto calls = claude.calls();
    ASSERT_EQ(calls.size(), 2u);
    // Only the first build opened a session with --session-id. The successor's call carries the
    // same id at args[2], so it resumed that session.
    EXPECT_EQ(calls[0]["args"][1], "--session-id");
    EXPECT_EQ(calls[1]["args"][2], calls[0]["args"][2]);

    // Sign-off now has to reach the successor, because the first wrapper has already exited.
    ASSERT_EQ(run_zib({"live", "signoff", "t"}).exit_code, 0);
    EXPECT_TRUE(eventually([&] { return successor.gone(); }, 30000)) << log();
}

}  // namespace
