// The messaging road through the built binary only, with no signals, forks or shells: set-up,
// a poll taking a live message over loopback, stop, a message spooled while no poll runs and
// shown by the next one, and the hook block of waiting messages. The same test runs wherever
// the binary runs.
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <string>

#include "state/registry.hpp"
#include "state/spool.hpp"
#include "support/test_support.hpp"

namespace {

using testsupport::eventually;
using testsupport::run_zib;
using testsupport::RunResult;

constexpr const char* kRoadSid = "0f8fad5b-d9cb-469f-a165-70867728950e";

TEST(MessagingRoad, SetupLiveSendStopSpoolRestartAndHookBlock) {
    testsupport::TempHome home;
    const auto zibery = home.zibery();
    const testsupport::RunOptions as_session{.env = {{"ZIB_SESSION_ID", kRoadSid}}};

    const auto setup = run_zib({"setup", "alice"}, as_session);
    ASSERT_EQ(setup.exit_code, 0) << setup.err;

    // A streaming poll, run to its end on another thread; its listener is up once it has
    // registered its address.
    auto poll = std::async(std::launch::async, [&] {
        return run_zib({"poll", "alice"}, as_session);
    });
    // Whatever fails below, the poll is stopped before the test ends: no process outlives it.
    struct StopPoll {
        std::future<RunResult>& poll;
        ~StopPoll() {
            if (poll.valid() && poll.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
                run_zib({"stop", "alice"});
        }
    } stop_poll{poll};
    const auto registered = [&] {
        return state::registry::lookup_address("alice", zibery).has_value();
    };
    ASSERT_TRUE(eventually(registered, 60000)) << "the poll never listened";

    const auto live = run_zib({"send", "alice", "bob"}, {.stdin_text = "over <loopback> & back"});
    EXPECT_EQ(live.exit_code, 0) << live.err;
    EXPECT_EQ(live.out, "SENT:alice (live)\n");

    // Stop takes the perch offline and ends its poll; the event was printed before that.
    const auto stop = run_zib({"stop", "alice"});
    EXPECT_EQ(stop.exit_code, 0) << stop.err;
    ASSERT_EQ(poll.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const RunResult streamed = poll.get();
    EXPECT_EQ(streamed.out,
              "<EVENT type=\"msg\" from=\"bob\">over &lt;loopback&gt; &amp; back</EVENT>\n")
        << streamed.err;
    EXPECT_FALSE(state::registry::lookup_address("alice", zibery));

    // Nobody listens now: the message waits in the spool and the next poll shows it.
    const auto spooled = run_zib({"send", "alice", "carol"}, {.stdin_text = "kept for later"});
    EXPECT_EQ(spooled.exit_code, 0) << spooled.err;
    EXPECT_TRUE(spooled.out.starts_with("SPOOLED:alice")) << spooled.out;
    const auto restarted = run_zib({"poll", "alice", "--once"}, as_session);
    EXPECT_EQ(restarted.exit_code, 0) << restarted.err;
    EXPECT_EQ(restarted.out, "<EVENT type=\"msg\" from=\"carol\">kept for later</EVENT>\n");
    const auto left = state::spool::peek_all("alice", zibery);
    ASSERT_TRUE(left);
    EXPECT_TRUE(left->empty());

    // A deferred message is left to the hooks, which hand it to Claude Code as one block.
    for (const std::string hook : {"hook-check", "hook-prompt"}) {
        SCOPED_TRACE(hook);
        const auto sent =
            run_zib({"send", "alice", "dave", "--deferred"}, {.stdin_text = "for " + hook});
        ASSERT_EQ(sent.exit_code, 0) << sent.err;
        const std::string payload =
            std::string(R"({"session_id":")") + kRoadSid + R"(","hook_event_name":")" +
            (hook == "hook-check" ? "PreToolUse" : "UserPromptSubmit") + R"("})";
        const testsupport::RunOptions from_claude{.stdin_text = payload,
                                                  .env = {{"ZIB_SESSION_ID", std::nullopt}}};
        const auto shown = run_zib({hook}, from_claude);
        EXPECT_EQ(shown.exit_code, 0) << shown.err;
        ASSERT_FALSE(shown.out.empty()) << shown.err;
        const auto doc = nlohmann::json::parse(shown.out);
        const std::string context = doc["hookSpecificOutput"]["additionalContext"];
        EXPECT_TRUE(context.starts_with("<zib_messages>\n")) << context;
        EXPECT_NE(context.find("for " + hook), std::string::npos) << context;
        EXPECT_NE(context.find("dave"), std::string::npos) << context;
        // Shown once: the next call has nothing to say.
        EXPECT_EQ(run_zib({hook}, from_claude).out, "");
    }
}

}  // namespace
