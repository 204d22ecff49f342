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

using SessionResumeHost = HostTest;

TEST_F(SessionResumeHost, ALargeStoredContextIsCutAndTheOrphanWarningStillArrives) {
    const std::string sid = "3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f";
    const std::string zib = testsupport::zib_binary().string();
    // A live perch of every session, its listener gone, with 43 KB of stored context.
    perchtest::make_perch({.id = "alice", .state = "live", .pid = "\"BUSY\""});
    std::string context = "## Status\n";
    for (int i = 0; context.size() < 43 * 1024; ++i)
        context += fmt::format("goal line {} of the stored context\n", i);
    testsupport::write_file(live::context::context_file("alice"), context);
    host().add_hook("SessionStart", shell_quote({zib, "session-resume"}));
    host().server().script({{.match = "RESUME", .steps = {Step::say("resumed")}}});

    const auto r = host().claude({"RESUME now", "--session-id", sid});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    const auto sent = host().requests_of(sid);
    ASSERT_FALSE(sent.empty());
    EXPECT_FALSE(sent[0].sent("Output too large"));
    EXPECT_TRUE(sent[0].sent("<zib-active-perch id=\"alice\" live=\"true\">"));
    EXPECT_TRUE(sent[0].sent("## Status\ngoal line 0 of the stored context\n"));
    EXPECT_TRUE(sent[0].sent(live::context::context_file("alice").string()))
        << "the model is told where the whole context is";
    EXPECT_TRUE(sent[0].sent("$LIVE revive alice\n</zib_orphan_warning>"));
}

}  // namespace
}  // namespace hosttest
