// Messages waiting in a session's perch reach the real Claude Code's model through the prompt
// and tool-use hooks.
#include "host/host_harness.hpp"
#include "state/spool.hpp"
#include "state/zibery.hpp"
#include "support/perch_fixture.hpp"
#include "support/test_support.hpp"

namespace hosttest {
namespace {

using HookDelivery = HostTest;

// Three requests reach the fake server in this run: sent[0] with the prompt, sent[1] after the
// first Bash step, sent[2] after the second. bob's row can only come in through the prompt hook,
// and carol's only through a PreToolUse hook that runs after her row exists.
TEST_F(HookDelivery, WaitingMessagesReachTheModelAtThePromptAndAtTheNextToolCall) {
    const std::string sid = "5d0c8a4e-2f6b-4c1d-9e3a-7b8c9d0e1f2a";
    const std::string zib = testsupport::zib_binary().string();
    perchtest::make_perch({.id = "alice", .session = sid});
    // The row goes in before the host starts, so the UserPromptSubmit hook of the very first
    // request finds it waiting.
    ASSERT_TRUE(state::spool::spool_message_deferred("alice", "bob", "PROMPT-MSG from bob",
                                                     state::zibery::zibery_dir()));
    // Both hooks run the built binary. That binary looks the perch up by the session id the host
    // passes to its hooks.
    host().add_hook("UserPromptSubmit", shell_quote({zib, "hook-prompt"}));
    host().add_hook("PreToolUse", shell_quote({zib, "hook-check"}));

    // The first tool call sends alice a message; the hook of the second one hands it over.
    const std::string send = "printf 'TOOL-MSG from carol' | " +
                             shell_quote({zib, "send", "--deferred", "--", "alice", "carol"});
    // Each Bash step costs one round trip, so three steps give three requests. The PreToolUse hook
    // of the first step runs before its send does, so the hook of "echo second" is the first to
    // find carol's row.
    host().server().script(
        {{.match = "DELIVER",
          .steps = {Step::bash(send), Step::bash("echo second"), Step::say("all done")}}});
    const auto r = host().claude({"DELIVER please", "--session-id", sid});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(r.result(), "all done");

    // Only the requests of this session are kept, so the count of three checks this run alone.
    const auto sent = host().requests_of(sid);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_TRUE(sent[0].sent("PROMPT-MSG from bob"));
    EXPECT_TRUE(sent[0].sent("<zib_message from=\"bob\" priority=\"high\">"));
    // The hook that ran before this request fired ahead of the send itself, so carol's row was not
    // yet in the spool.
    EXPECT_FALSE(sent[1].sent("<zib_message from=\"carol\"")) << "not before the next tool call";
    EXPECT_TRUE(sent[2].sent("TOOL-MSG from carol"));
    EXPECT_TRUE(sent[2].sent("<zib_message from=\"carol\" priority=\"high\">"));
    // value_or(-1) turns a failed count into a failed check rather than a pass at zero.
    EXPECT_EQ(state::spool::pending_count("alice", state::zibery::zibery_dir()).value_or(-1), 0);
}

// The nested run's hooks fire while alice's row waits in the spool, so the test shows they leave
// it there.
TEST_F(HookDelivery, AClaudeRunFromASessionsShellLeavesThatSessionsMessagesAlone) {
    // alice's Bash tool runs `claude -p`, which inherits alice's ZIB_SESSION_ID: the nested
    // run's hooks must not take alice's messages.
    const std::string alice = "5d0c8a4e-2f6b-4c1d-9e3a-7b8c9d0e1f2a";
    // A session id of its own lets the fake server's rules and requests_of tell the nested run
    // from alice's.
    const std::string nested = "7e1f2a3b-4c5d-4e6f-8a9b-0c1d2e3f4a5b";
    const std::string zib = testsupport::zib_binary().string();
    perchtest::make_perch({.id = "alice", .session = alice});
    host().add_hook("UserPromptSubmit", shell_quote({zib, "hook-prompt"}));
    host().add_hook("PreToolUse", shell_quote({zib, "hook-check"}));

    const std::string send = "printf 'meant-for-alice' | " +
                             shell_quote({zib, "send", "--deferred", "--", "alice", "bob"});
    // The nested run is given alice's ZIB_SESSION_ID explicitly, just as it would inherit it,
    // while --session-id names its own session.
    const std::string run_nested = "ZIB_SESSION_ID=" + alice +
                                   " claude -p 'NESTED run' --session-id " + nested +
                                   " --output-format text < /dev/null";
    // Rules are matched per session, so the nested prompt never runs alice's steps and alice's
    // prompt never runs the nested ones.
    host().server().script({{.match = "NESTED",
                             .steps = {Step::bash("echo nested tool"), Step::say("nested done")},
                             .session = nested},
                            {.match = "ALICE",
                             .steps = {Step::bash(send + " && " + run_nested),
                                       Step::bash("echo second"), Step::say("alice done")},
                             .session = alice}});
    const auto r = host().claude({"ALICE go", "--session-id", alice});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(r.result(), "alice done");

    // At least one nested request must exist, or the loop below would pass without checking
    // anything.
    const auto inner = host().requests_of(nested);
    ASSERT_FALSE(inner.empty()) << "the nested run reached the model";
    for (const auto& request : inner) EXPECT_FALSE(request.sent("meant-for-alice"));
    const auto outer = host().requests_of(alice);
    // The nested run prints its reply as plain text, so "nested done" comes back to alice as the
    // output of her first tool step.
    ASSERT_EQ(outer.size(), 3u);
    EXPECT_TRUE(outer[1].sent("nested done"));
    EXPECT_TRUE(outer[2].sent("meant-for-alice")) << "alice's next tool call hands it over";
    EXPECT_EQ(state::spool::pending_count("alice", state::zibery::zibery_dir()).value_or(-1), 0);
}

}  // namespace
}  // namespace hosttest
