// The wrapper loop with real perches, spools and inner polls in a temporary state home, and
// the scriptable stand-in as the host's `claude` and `ccs`.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/time.hpp"
#include "cmd/send.hpp"
#include "live/signoff.hpp"
#include "live/wrapper/psyche_md.hpp"
#include "live/wrapper/wrapper.hpp"
#include "messaging/delivery.hpp"
#include "messaging/event.hpp"
#include "platform/process.hpp"
#include "state/perch_record.hpp"
#include "state/spool.hpp"
#include "state/wrapper_state.hpp"
#include "state/zibery.hpp"
#include "support/fake_claude_env.hpp"
#include "support/live_agent_fixture.hpp"
#include "support/perch_fixture.hpp"
#include "support/platform_skip.hpp"
#include "support/raw_sql.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::eventually;

class WrapperLoop : public perchtest::LiveAgentTest {
  protected:
    void SetUp() override { make_agent(); }
    // If a test stops early with the loop still running, removing the psyche's ready file makes
    // the loop end, so the join below cannot hang.
    void TearDown() override {
        if (runner.joinable()) {
            std::error_code ec;
            fs::remove(psyche_dir / "ready", ec);
            runner.join();
        }
        LiveAgentTest::TearDown();
    }

    // The loop runs on `runner`, and `finished` is set once run() returns, so wait_finished can
    // poll it.
    void start(live::wrapper::WrapperState& state) {
        runner = std::thread([this, &state] {
            state.run();
            finished = true;
        });
    }
    // On timeout it returns false and leaves the join to TearDown.
    bool wait_finished(int timeout_ms = 30000) {
        if (!eventually([&] { return finished.load(); }, timeout_ms)) return false;
        runner.join();
        return true;
    }
    // The anonymous sign-off has the shape the wrapper treats as the start of its final turn; its
    // timestamp is fixed so the envelope is the same every run.
    static void sign_off() {
        EXPECT_TRUE(messaging::delivery::deliver_body_anonymous(
            "t-psyche", messaging::event::compose_init_signoff_payload("2026-05-13T22:00:00-07:00",
                                                                       std::nullopt)));
    }
    // A stand-in for the inner poll, run as the wrapper's own executable: the host stand-in
    // installed as "poll", answering the script's rules that match "name=poll".
    fs::path poll_stand_in() {
        // Installed as "poll", its calls are recorded apart from the "claude" ones and match only
        // rules that name "poll".
        return testsupport::install_program_as(testsupport::built_program(FAKE_CLAUDE_BINARY),
                                               tools.path(), "poll");
    }
    std::size_t poll_calls() const { return claude.calls_of("poll").size(); }

    testsupport::TempDir tools;
    // ZIB_SESSION_ID and CLAUDE_ENV_FILE are set here so that the test can check they are absent
    // from every claude run's environment. The handoff variable is cleared, so no state is built
    // as a hand-off successor unless a test sets it.
    testsupport::ScopedEnv session_env{"ZIB_SESSION_ID", "11111111-2222-4333-8444-555555555555"};
    testsupport::ScopedEnv env_file{"CLAUDE_ENV_FILE", "/tmp/self-env-file"};
    testsupport::ScopedEnv handoff_env{"KVR_WRAPPER_HANDOFF", std::nullopt};
    std::thread runner;
    std::atomic<bool> finished{false};
};

// The hello turn returns three markers. The NOTIFY opens in upper case and closes in lower case,
// yet is still delivered; the unknown "odd" marker is only logged. Waiting for that log line
// ensures the message turn is done before the sign-off arrives.
TEST_F(WrapperLoop, MessageAnsweredWithMarkersThenSignoffRunsTheFinalTurn) {
    claude.script(R"({"rules":[{"match":"hello","steps":[{"result":
        "thinking <zib:reply>hi back</zib:reply> <ZIB:NOTIFY>alice said hello</zib:notify> <zib:odd>x</zib:odd>"}]},
        {"match":"init_signoff","steps":[{"result":"<zib:notify>good night</zib:notify>"}]}]})");
    EXPECT_TRUE(messaging::delivery::deliver_body("t-psyche", "alice", "hello"));
    auto state = make_state();
    start(state);
    ASSERT_TRUE(wait_log("[MARKER] unknown marker type: odd")) << log();
    sign_off();
    ASSERT_TRUE(wait_finished()) << log();

    const auto alice = rows("alice");
    ASSERT_EQ(alice.size(), 1u);
    EXPECT_EQ(alice[0].from_id, "t-psyche");
    EXPECT_EQ(alice[0].body, "hi back");
    // The final turn's farewell reaches the Self too.
    const auto self = rows("t");
    // The Self gets two rows: the message turn's notify, then the final turn's.
    ASSERT_EQ(self.size(), 2u);
    EXPECT_EQ(self[0].body, "alice said hello");
    EXPECT_EQ(self[1].body, "good night");
    EXPECT_EQ(self[1].from_id, "t-psyche");

    const auto calls = claude.calls();
    // Three calls: the fresh session, the message turn and the final turn.
    ASSERT_EQ(calls.size(), 3u);
    // A fresh session with the id the wrapper chose, seeded with the standing instructions.
    const auto& fresh = calls[0];
    EXPECT_EQ(fresh["args"][0], "-p");
    EXPECT_EQ(fresh["args"][1], "--session-id");
    EXPECT_EQ(fresh["args"][2], state.session_uuid);
    EXPECT_EQ(fresh["stdin"], std::string(live::wrapper::psyche_md()));
    // The message turn resumes the session the fresh call created.
    EXPECT_EQ(calls[1]["args"], json(live::wrapper::claude::resume_args(state.session_uuid)));
    // The message reaches the psyche as its event envelope followed by a newline.
    EXPECT_EQ(calls[1]["stdin"], R"(<EVENT type="msg" from="alice">hello</EVENT>)"
                                 "\n");
    EXPECT_TRUE(calls[2]["stdin"].get<std::string>().starts_with(R"(<EVENT type="init_signoff")"));
    for (const auto& call : calls) {
        EXPECT_EQ(call["name"], "claude");
        // The two variables set by the fixture are removed from every run, and ZIB_UNDER_WRAPPER
        // is set to "1".
        EXPECT_EQ(call["env"]["ZIB_SESSION_ID"], nullptr);
        EXPECT_EQ(call["env"]["CLAUDE_ENV_FILE"], nullptr);
        EXPECT_EQ(call["env"]["ZIB_UNDER_WRAPPER"], "1");
    }

    const std::string text = log();
    // The counts are the body lengths: "hi back" has 7 characters and "alice said hello" has 16.
    for (const char* line :
         {"wrapper started gen=0 session=t-psyche-0-00-00 handoff_hydrated=false",
          "poll iteration 1 starting", "ready file exists: true",
          "poll exited code=0 stderr=", "[MARKER] REPLY to alice: 7 chars",
          "[MARKER] NOTIFY to t: 16 chars", "[PSYCHE] final session exit=0", "wrapper exiting"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    // The markers are delivered in the order they appear in the reply.
    EXPECT_LT(text.find("REPLY to alice"), text.find("NOTIFY to t"));
    // Clean-up took the psyche offline and kept its record.
    EXPECT_FALSE(fs::exists(psyche_dir / "ready"));
    EXPECT_TRUE(fs::exists(psyche_dir / "info.json"));
}

// An empty marker is no message (send refuses an empty body too): nothing is delivered for it,
// and the log says so.
TEST_F(WrapperLoop, EmptyMarkersDeliverNothing) {
    // The hello turn returns an empty reply, a notify holding only " \n" and a reply "kept"; the
    // default answers every other run.
    claude.script(R"({"default":{"result":"ok"},"rules":[{"match":"hello","steps":[{"result":
        "<zib:reply></zib:reply><zib:notify> \n</zib:notify><zib:reply>kept</zib:reply>"}]}]})");
    EXPECT_TRUE(messaging::delivery::deliver_body("t-psyche", "alice", "hello"));
    auto state = make_state();
    start(state);
    // The markers are handled in order: once the last one is delivered, the others were seen.
    ASSERT_TRUE(eventually([&] { return !rows("alice").empty(); })) << log();
    const auto alice = rows("alice");
    ASSERT_EQ(alice.size(), 1u);
    EXPECT_EQ(alice[0].body, "kept");
    EXPECT_TRUE(rows("t").empty());
    const std::string text = log();
    // The length is logged before the emptiness check. The whitespace-only notify logs 2
    // characters and is still treated as empty.
    for (const char* line :
         {"[MARKER] REPLY to alice: 0 chars\n", "[MARKER] REPLY is empty; nothing delivered\n",
          "[MARKER] NOTIFY to t: 2 chars\n", "[MARKER] NOTIFY is empty; nothing delivered\n",
          "[MARKER] REPLY to alice: 4 chars\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    sign_off();
    ASSERT_TRUE(wait_finished()) << log();
}

// Six rows are spooled. The two composed sign-offs and the upper-case INIT_SIGNOFF are discarded,
// which makes 3. The echo_commune rows that only mention init_signoff, and the empty msg, stay in
// their order.
TEST_F(WrapperLoop, MissingReadyFileEndsTheFirstIterationAfterTheStaleSignoffsAreDrained) {
    const auto signoff = messaging::event::compose_init_signoff_payload("ts", std::nullopt);
    const std::string echo =
        R"(<EVENT type="echo_commune" from="t" timestamp="ts" note="n">about init_signoff</EVENT>)";
    for (const std::string& body :
         {echo, signoff, std::string(R"(<EVENT type="msg" from="unknown"></EVENT>)"), signoff, echo,
          std::string(R"(<EVENT type="INIT_SIGNOFF" timestamp="x">old</EVENT>)")})
        ASSERT_TRUE(state::spool::spool_message("t-psyche", "", body, home.zibery()));
    // With no ready file, the first iteration ends before any poll, and run() returns on this
    // thread.
    fs::remove(psyche_dir / "ready");
    auto state = make_state();
    state.run();

    const std::string text = log();
    EXPECT_NE(text.find("discarded 3 stale INIT_SIGNOFF(s) from spool for t-psyche"),
              std::string::npos);
    EXPECT_NE(text.find("ready file exists: false"), std::string::npos);
    EXPECT_NE(text.find("ready file gone before poll, exiting"), std::string::npos);
    EXPECT_EQ(text.find("poll exited"), std::string::npos);
    const auto left = rows("t-psyche");
    ASSERT_EQ(left.size(), 3u);
    EXPECT_EQ(left[0].body, echo);
    EXPECT_EQ(left[1].body, R"(<EVENT type="msg" from="unknown"></EVENT>)");
    EXPECT_EQ(left[2].body, echo);
    // Only the fresh session ran: a stale sign-off gets no final turn.
    EXPECT_EQ(claude.calls().size(), 1u);
}

// Poll calls: one deferral that has no hand-off to take (it counts as failure 1), four failures,
// then an empty poll that removes the ready file. The pauses double from 1 ms and are capped at 4
// ms: 1, 2, 4, 4, 4. That makes 6 polls in all, and the loop ends normally.
TEST_F(WrapperLoop, FailedPollsArePolledAgainAfterPausesThatGrowUpToTheMost) {
    // A deferral with no newer build to hand over to, polls that cannot write the perch, and
    // at last a stop (the ready file goes).
    const std::string failed =
        R"({"plain":"","stderr":"cannot write the perch record of t-psyche\n","exit":1})";
    claude.script(R"({"rules":[{"match":"name=poll","steps":[
        {"plain":"","stderr":"HANDOFF_DEFER:t-psyche\n","exit":2},)" +
                  failed + "," + failed + "," + failed + "," + failed +
                  R"(,{"plain":"","remove":)" +
                  testsupport::FakeClaude::quoted(psyche_dir / "ready") + "}]}]}");
    auto state = make_state();
    state.exe = poll_stand_in();
    state.poll_retry_first = std::chrono::milliseconds(1);
    state.poll_retry_most = std::chrono::milliseconds(4);
    EXPECT_EQ(state.run(), live::wrapper::LoopEnd::Ended);
    const std::string text = log();
    EXPECT_NE(
        text.find("HANDOFF wrapper (from defer): handoff_available now None — race? continuing"),
        std::string::npos);
    for (const char* line : {"inner poll failed (1 in a row): polling again in 1 ms",
                             "inner poll failed (2 in a row): polling again in 2 ms",
                             "inner poll failed (3 in a row): polling again in 4 ms",
                             "inner poll failed (5 in a row): polling again in 4 ms",
                             "ready file gone after empty poll, exiting"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    // Six polls are expected: one deferral, four failures and the last one.
    EXPECT_EQ(poll_calls(), 6u) << text;
    // An ordinary end sends the Self no crash notice.
    EXPECT_TRUE(rows("t").empty());
}

// Every poll fails. Once failures have gone on for the 300 ms limit, the loop returns Crashed and
// leaves the Self a notice carrying the last exit code and stderr.
TEST_F(WrapperLoop, PollsThatKeepFailingEndTheWrapperAsACrashAndTellTheSelf) {
    claude.script(R"({"rules":[{"match":"name=poll","steps":[{"plain":"",
        "stderr":"cannot write the perch record of t-psyche: No space left on device\n","exit":1}]}]})");
    auto state = make_state();
    state.exe = poll_stand_in();
    state.poll_retry_first = std::chrono::milliseconds(1);
    state.poll_failure_limit = std::chrono::milliseconds(300);
    EXPECT_EQ(state.run(), live::wrapper::LoopEnd::Crashed);
    const std::string text = log();
    // Retried: a failure is never the last one before the limit has passed.
    EXPECT_GE(poll_calls(), 2u) << text;
    EXPECT_NE(text.find("giving up: the psyche stays online for a revive"), std::string::npos)
        << text;

    // A crash, as the spine's touch reads one: the psyche is still online, nothing of it runs.
    EXPECT_TRUE(fs::exists(psyche_dir / "ready"));
    EXPECT_EQ(text.find("final session"), std::string::npos);
    const auto self = rows("t");
    ASSERT_EQ(self.size(), 1u);
    EXPECT_EQ(self[0].from_id, "t-psyche");
    EXPECT_TRUE(
        self[0].body.starts_with("PSYCHE_CRASHED: t-psyche stopped: its inner poll failed "))
        << self[0].body;
    EXPECT_NE(self[0].body.find("(last: exit 1: cannot write the perch record of t-psyche: No "
                                "space left on device). A running spine revives it; so does "
                                "`zib live revive t`."),
              std::string::npos)
        << self[0].body;
}

// Empty poll output counts as a failure. Calls 1 and 2 make a run of 2. The 40-byte message on
// call 3 (" \n", a 36-character envelope and "\n") resets the count, so call 4 is again "1 in a
// row" and a run of 3 never happens.
TEST_F(WrapperLoop, AMessageRestartsTheFailureCount) {
    // Calls 1, 2, 4: nothing; call 3: a message; call 5: nothing, and the ready file goes.
    const fs::path ready = psyche_dir / "ready";
    claude.script(R"({"rules":[{"match":"name=poll","steps":[{"plain":""},{"plain":""},
        {"plain":" \n<EVENT type=\"msg\" from=\"bo\">x</EVENT>\n"},{"plain":""},
        {"plain":"","remove":)" +
                  testsupport::FakeClaude::quoted(ready) + "}]}]}");
    auto state = make_state();
    state.exe = poll_stand_in();
    state.poll_retry_first = std::chrono::milliseconds(1);
    EXPECT_EQ(state.run(), live::wrapper::LoopEnd::Ended);
    const std::string text = log();
    ASSERT_EQ(poll_calls(), 5u) << text;
    EXPECT_NE(text.find("inner poll failed (2 in a row"), std::string::npos) << text;
    // The search starts at the 40-byte line, so the "1 in a row" it finds must come after the
    // message.
    EXPECT_NE(text.find("inner poll failed (1 in a row", text.find("poll returned 40 bytes")),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("inner poll failed (3 in a row"), std::string::npos) << text;
    EXPECT_NE(text.find("ready file gone after empty poll, exiting"), std::string::npos);
    EXPECT_TRUE(rows("t").empty());
}

// Each failure is followed by a one-hour pause. Removing the ready file during that pause ends the
// loop well within wait_finished's 30 s, after a single poll.
TEST_F(WrapperLoop, ReadyFileRemovedDuringAPauseEndsTheWrapperAtOnce) {
    claude.script(R"({"rules":[{"match":"name=poll","steps":[{"plain":"","exit":1}]}]})");
    auto state = make_state();
    state.exe = poll_stand_in();
    state.poll_retry_first = state.poll_retry_most = std::chrono::hours(1);
    start(state);
    // 3600000 ms is the one-hour pause, which shows the loop is now waiting.
    ASSERT_TRUE(wait_log("polling again in 3600000 ms")) << log();
    // A stop or a sign-off takes the perch offline: that is no failure to wait out.
    fs::remove(psyche_dir / "ready");
    ASSERT_TRUE(wait_finished()) << log();
    EXPECT_NE(log().find("ready file gone while pausing, exiting"), std::string::npos);
    EXPECT_EQ(poll_calls(), 1u);
    EXPECT_TRUE(rows("t").empty());
}

// No program exists at the poll path, so every poll fails to start. After the 50 ms limit the loop
// crashes, and the Self's notice says the poll could not be started.
TEST_F(WrapperLoop, PollThatCannotStartIsRetriedThenEndsTheWrapperAsACrash) {
    auto state = make_state();
    state.exe = tools.path() / "missing-zib";
    state.poll_retry_first = std::chrono::milliseconds(1);
    state.poll_failure_limit = std::chrono::milliseconds(50);
    EXPECT_EQ(state.run(), live::wrapper::LoopEnd::Crashed);
    // Retried: a failure is never the last one before the limit has passed.
    const std::string text = log();
    const auto first = text.find("poll spawn FAILED: ");
    ASSERT_NE(first, std::string::npos) << text;
    // Searching again from just past the first hit proves the spawn was tried at least twice.
    EXPECT_NE(text.find("poll spawn FAILED: ", first + 1), std::string::npos) << text;
    EXPECT_TRUE(fs::exists(psyche_dir / "ready"));
    const auto self = rows("t");
    ASSERT_EQ(self.size(), 1u);
    EXPECT_NE(self[0].body.find("(last: it could not be started: "), std::string::npos)
        << self[0].body;
}

// The slow turn starts a child that writes its pid and then waits 120 s. With a 5 s limit the
// wrapper ends the run's whole process group and goes on to the fast message, whose reply still
// arrives. The recorded pid must then be dead.
TEST_F(WrapperLoop, HungClaudeRunIsEndedWithItsChildrenAndTheLoopGoesOn) {
    // Long enough for the host stand-in to start its child on a busy machine (Wine included).
    testsupport::ScopedEnv limit{"ZIB_CLAUDE_TIMEOUT_SECS", "5"};
    const fs::path grandchild = tools.path() / "grandchild";
    claude.script(
        R"({"rules":[{"match":"slow","steps":[{"child_pid_file":)" +
        testsupport::FakeClaude::quoted(grandchild) +
        R"(,"delay_ms":120000}]},{"match":"fast","steps":[{"result":"<zib:reply>quick</zib:reply>"}]}]})");
    EXPECT_TRUE(messaging::delivery::deliver_body("t-psyche", "alice", "slow"));
    EXPECT_TRUE(messaging::delivery::deliver_body("t-psyche", "alice", "fast"));
    auto state = make_state();
    start(state);
    ASSERT_TRUE(wait_log("[MARKER] REPLY to alice")) << log();
    sign_off();
    ASSERT_TRUE(wait_finished()) << log();
    EXPECT_NE(log().find("[PSYCHE] claude timed out after 5s; process group ended"),
              std::string::npos);
    const std::string pid_text = testsupport::read_file(grandchild);
    ASSERT_FALSE(pid_text.empty()) << "the stand-in never started its child";
    const auto pid = static_cast<std::uint32_t>(std::stoul(pid_text));
    EXPECT_TRUE(eventually([&] { return !platform::process::is_process_alive(pid); }));
    ASSERT_EQ(rows("alice").size(), 1u);
    EXPECT_EQ(rows("alice")[0].body, "quick");
}

// The turn marks itself busy and then waits for "go". Meanwhile the sign-off is spooled and the
// ready file removed. Although the perch is offline, the final turn still runs from the spool,
// making 3 calls, and the spool ends empty.
TEST_F(WrapperLoop, SignoffThatLandsMidTurnStillGetsItsFinalTurn) {
    const fs::path busy = tools.path() / "busy";
    const fs::path go = tools.path() / "go";
    claude.script(R"({"rules":[{"match":"QQWORKQQ","steps":[{"touch":)" +
                  testsupport::FakeClaude::quoted(busy) + R"(,"wait_for":)" +
                  testsupport::FakeClaude::quoted(go) + R"(,"result":"done"}]}]})");
    EXPECT_TRUE(messaging::delivery::deliver_body("t-psyche", "alice", "QQWORKQQ"));
    auto state = make_state();
    start(state);
    ASSERT_TRUE(eventually([&] { return fs::exists(busy); }, 30000)) << log();
    // The sign-off lands in the spool while the turn runs, and the perch goes offline.
    sign_off();
    fs::remove(psyche_dir / "ready");
    testsupport::write_file(go, "");
    ASSERT_TRUE(wait_finished()) << log();
    const auto calls = claude.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_TRUE(calls[2]["stdin"].get<std::string>().starts_with(R"(<EVENT type="init_signoff")"));
    EXPECT_NE(log().find("[PSYCHE] final session exit=0"), std::string::npos);
    EXPECT_TRUE(rows("t-psyche").empty());
}

// Every claude run fails with an API error, while ccs answers. The unanswered pulse turn leads to
// tier 1 (claude again, failing) and then tier 2 (ccs, succeeding). From then on cli_binary stays
// "ccs", so the final turn runs through ccs too.
TEST_F(WrapperLoop, UnansweredPulseRecoversThroughTheAlternativeProgram) {
    claude.script(R"({"rules":[{"match":"name=ccs","steps":[{"result":""}]}],
                      "default":{"exit":1,"is_error":true,"result":"API Error"}})");
    auto state = make_state(1);
    start(state);
    ASSERT_TRUE(wait_log("[RECOVERY] tier 2 succeeded; using ccs from now on")) << log();
    sign_off();
    ASSERT_TRUE(wait_finished()) << log();
    EXPECT_EQ(state.cli_binary, "ccs");
    const auto calls = claude.calls();
    // At least five calls: the fresh session, the pulse turn, tier 1, tier 2 and the final turn.
    ASSERT_GE(calls.size(), 5u);
    EXPECT_EQ(calls[0]["name"], "claude");  // the fresh session
    EXPECT_EQ(calls[1]["name"], "claude");  // the pulse's turn
    EXPECT_EQ(calls[2]["name"], "claude");  // tier 1
    EXPECT_EQ(calls[3]["name"], "ccs");     // tier 2
    EXPECT_TRUE(calls[1]["stdin"].get<std::string>().starts_with("PULSE_TRIGGER"));
    EXPECT_EQ(calls.back()["name"], "ccs");  // the final turn
    EXPECT_TRUE(
        calls.back()["stdin"].get<std::string>().starts_with(R"(<EVENT type="init_signoff")"));
}

// An empty result that is not an error counts as an answer, so neither recovery tier runs and the
// program stays claude.
TEST_F(WrapperLoop, PulseAnsweredWithNothingNeedsNoRecovery) {
    claude.script(R"({"default":{"result":""}})");
    auto state = make_state(1);
    start(state);
    ASSERT_TRUE(wait_log("nothing to recover")) << log();
    sign_off();
    ASSERT_TRUE(wait_finished()) << log();
    EXPECT_EQ(log().find("tier 1"), std::string::npos);
    EXPECT_EQ(state.cli_binary, "claude");
}

// A pulse due in an hour is pending. The message turn's input is the message, a blank line, then
// the PASSIVE_CONTEXT block listing that pulse's epoch and text.
TEST_F(WrapperLoop, PassiveContextFollowsEveryTurnsMessage) {
    const std::int64_t ahead = base::time::now_epoch_secs() + 3600;
    testsupport::write_file(state::zibery::pulse_dir() / "t.json",
                            R"([{"epoch":)" + std::to_string(ahead) + R"(,"message":"stand-up"}])");
    claude.script(R"({"default":{"result":"ok"}})");
    EXPECT_TRUE(messaging::delivery::deliver_body("t-psyche", "alice", "hello"));
    auto state = make_state();
    start(state);
    // Two calls: the fresh session and the message turn.
    ASSERT_TRUE(claude.wait_calls(2)) << log();
    sign_off();
    ASSERT_TRUE(wait_finished()) << log();
    const std::string input = claude.calls()[1]["stdin"];
    EXPECT_TRUE(input.starts_with(R"(<EVENT type="msg" from="alice">hello</EVENT>)"
                                  "\n\n[PASSIVE_CONTEXT kind=\"OUTSTANDING_PULSES\"]\n"));
    EXPECT_NE(input.find("  epoch " + std::to_string(ahead) + ": \"stand-up\"\n"),
              std::string::npos);
    EXPECT_TRUE(input.ends_with("[/PASSIVE_CONTEXT]\n"));
}

// The saved state carries a session id, gen 7 and a launch time 600 s ago. A cold start ignores
// the file and leaves it in place. A successor takes its values and removes the file, and
// last_fresh_launch goes back by the saved age, within 2 s.
TEST_F(WrapperLoop, HandOffFileIsTakenOnlyByAHandOffSuccessor) {
    const fs::path file = psyche_dir / "wrapper-state.json";
    const state::wrapper_state::WrapperHandoffState saved{"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee", 7,
                                                          base::time::now_epoch_secs() - 600};
    ASSERT_TRUE(state::wrapper_state::write_atomic(file, saved));
    {
        auto cold = make_state();
        EXPECT_FALSE(cold.hydrated_from_handoff);
        EXPECT_EQ(cold.gen, 0u);
        EXPECT_TRUE(cold.session_uuid.empty());
    }
    ASSERT_TRUE(fs::exists(file));

    testsupport::ScopedEnv successor{"KVR_WRAPPER_HANDOFF", "1"};
    auto state = make_state();
    EXPECT_TRUE(state.hydrated_from_handoff);
    EXPECT_EQ(state.session_uuid, saved.session_uuid);
    EXPECT_EQ(state.gen, 7u);
    EXPECT_FALSE(fs::exists(file));
    const auto age = std::chrono::steady_clock::now() - state.last_fresh_launch;
    EXPECT_LE(std::chrono::abs(age - std::chrono::seconds(600)), std::chrono::seconds(2));

    // With the ready file gone, run() ends before any poll. Because the state was hydrated, no
    // fresh session starts either, so claude is never called.
    fs::remove(psyche_dir / "ready");
    state.run();
    EXPECT_NE(log().find("HANDOFF: skipping init_session, rehydrated from wrapper-state.json"),
              std::string::npos);
    EXPECT_NE(log().find("handoff_hydrated=true"), std::string::npos);
    EXPECT_TRUE(claude.calls().empty());
}

}  // namespace

namespace {

// The SQLite trigger silently skips any update that sets `delivered`, so the wrapper's mark
// changes no row. take_pending_signoff then returns false, and no final turn runs.
TEST_F(WrapperLoop, ASignoffAnotherReaderTookIsNotRunAgain) {
    sign_off();
    auto state = make_state();
    // Whatever marks a row from now on finds it taken by another reader, as when the inner
    // poll takes the sign-off between the wrapper's look and its mark.
    rawsql::Db(home.zibery() / "t-psyche" / "spool.db")
        .exec(
            "CREATE TRIGGER other_reader BEFORE UPDATE ON messages WHEN NEW.delivered <> 0 "
            "BEGIN SELECT RAISE(IGNORE); END");
    EXPECT_FALSE(state.take_pending_signoff());
    EXPECT_TRUE(claude.calls().empty());
}

// Markers that cannot be kept are held, the later behind the earlier, and said, with what they
// said, in the log and on standard error when the wrapper ends with them still held.
TEST_F(WrapperLoop, MarkersNeverKeptAreSaidWhenTheWrapperEnds) {
    // Neither the sender's nor the Self's spool can take a message.
    testsupport::write_file(home.zibery() / "alice", "a file where a perch would be");
    // A directory where the Self's spool database would be, so notify deliveries to "t" fail too.
    fs::create_directories(home.zibery() / "t" / "spool.db");
    testing::internal::CaptureStderr();
    {
        auto state = make_state();
        state.poll_retry_first = state.poll_retry_most = std::chrono::milliseconds(5);
        state.deliver_markers(
            R"(<EVENT type="msg" from="alice">hello</EVENT>)",
            "<zib:reply>hi back</zib:reply><zib:notify>alice said hello</zib:notify>");
        // The reply is held with its failure reason, and the notify behind it is held too, without
        // being tried.
        EXPECT_TRUE(wait_log("[HELD] REPLY to alice could not be kept: delivery to alice failed: "))
            << log();
        EXPECT_TRUE(wait_log("[HELD] NOTIFY to t waits behind 1 held deliveries")) << log();
    }
    const std::string err = testing::internal::GetCapturedStderr();
    for (const std::string& lost :
         {std::string("[HELD] REPLY to alice lost: the wrapper ends and it could not be kept: "
                      "delivery to alice failed: "),
          std::string("[HELD] NOTIFY to t lost: ")}) {
        EXPECT_NE(log().find(lost), std::string::npos) << log();
        EXPECT_NE(err.find(lost), std::string::npos) << err;
    }
    // Standard error repeats each lost marker's text.
    EXPECT_NE(err.find("; it said: hi back\n"), std::string::npos) << err;
    EXPECT_NE(err.find("; it said: alice said hello\n"), std::string::npos) << err;
}

// A marker that cannot be kept for a while is held and tried again, with the pauses of a failed
// poll, until it is kept; the ones behind it keep their order.
TEST_F(WrapperLoop, MarkersHeldAreKeptOnceTheyCanBe) {
    // Alice's perch path is a plain file, so the first reply is held and the second waits behind
    // it.
    testsupport::write_file(home.zibery() / "alice", "a file where a perch would be");
    auto state = make_state();
    state.poll_retry_first = state.poll_retry_most = std::chrono::milliseconds(5);
    state.deliver_markers(R"(<EVENT type="msg" from="alice">hello</EVENT>)",
                          "<zib:reply>first</zib:reply><zib:reply>second</zib:reply>");
    ASSERT_TRUE(wait_log("[HELD] REPLY to alice could not be kept")) << log();
    // Once the file is gone, the next retry keeps the held reply and then the one behind it, in
    // their original order.
    fs::remove(home.zibery() / "alice");
    ASSERT_TRUE(eventually([&] {
        return perchtest::spool_rows("alice", home.zibery()).size() == 2;
    })) << log();
    const auto rows = perchtest::spool_rows("alice", home.zibery());
    EXPECT_EQ(rows[0].body, "first");
    EXPECT_EQ(rows[1].body, "second");
    EXPECT_TRUE(wait_log("[HELD] REPLY to alice kept after ")) << log();
}

}  // namespace
