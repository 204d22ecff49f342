// What a starting session is told about the perches it owns reaches the real Claude Code's model
// whole, however large the stored context.
#include <fmt/format.h>

#include "host/host_harness.hpp"
#include "live/context.hpp"
#include "state/zibery.hpp"
#include "support/perch_fixture.hpp"
#include "support/test_support.hpp"

namespace hosttest {
namespace {

class SessionResumeHost : public HostTest {
  protected:
    // What the model was first sent in a session started with session-resume as its
    // SessionStart hook: none of it Claude Code's preview of an output too large.
    Request first_request(const std::string& sid) {
        host().add_hook("SessionStart",
                        shell_quote({testsupport::zib_binary().string(), "session-resume"}));
        host().server().script({{.match = "RESUME", .steps = {Step::say("resumed")}}});
        const auto r = host().claude({"RESUME now", "--session-id", sid});
        EXPECT_EQ(r.exit_code, 0) << r.describe();
        const auto sent = host().requests_of(sid);
        if (sent.empty()) {
            ADD_FAILURE() << "the model was sent nothing";
            return {};
        }
        EXPECT_FALSE(sent[0].sent("Output too large"));
        return sent[0];
    }
};

TEST_F(SessionResumeHost, ALargeStoredContextIsCutAndTheOrphanWarningStillArrives) {
    const std::string sid = "3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f";
    // A live perch of every session, its listener gone, with 43 KB of stored context.
    perchtest::make_perch({.id = "alice", .state = "live", .pid = "\"BUSY\""});
    std::string context = "## Status\n";
    for (int i = 0; context.size() < 43 * 1024; ++i)
        context += fmt::format("goal line {} of the stored context\n", i);
    testsupport::write_file(live::context::context_file("alice"), context);

    const Request sent = first_request(sid);
    EXPECT_TRUE(sent.sent("<zib-active-perch id=\"alice\" live=\"true\">"));
    EXPECT_TRUE(sent.sent("## Status\ngoal line 0 of the stored context\n"));
    EXPECT_TRUE(sent.sent(live::context::context_file("alice").string()))
        << "the model is told where the whole context is";
    EXPECT_TRUE(sent.sent("$LIVE revive alice\n</zib_orphan_warning>"));
}

// However many perches a session owns, the model gets what the session start printed, not
// Claude Code's preview of an output too large: the perches that fit, and a line for the rest.
TEST_F(SessionResumeHost, ManyPerchesStillReachTheModel) {
    for (int i = 0; i < 12; ++i)
        perchtest::make_perch(
            {.id = fmt::format("agent-{:02}", i), .state = "live", .pid = "\"BUSY\""});

    const Request sent = first_request("4d5e6f7a-8b9c-4dae-8f0a-1b2c3d4e5f6a");
    EXPECT_TRUE(sent.sent("<zib-active-perch id=\"agent-"));
    EXPECT_TRUE(
        sent.sent(" of this session did not fit in what the session start can show; "
                  "$ZIB list lists them."));
}

}  // namespace
}  // namespace hosttest
