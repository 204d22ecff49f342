// The psyche wrapper with the real Claude Code CLI as its psyche, against the scripted model
// server: a message gets its reply, a notification reaches the Self, and sign-off ends the
// wrapper after its final turn.
#include <gtest/gtest.h>

#include <regex>

#include "host/host_harness.hpp"
#include "state/spool.hpp"
#include "state/zibery.hpp"
#include "support/perch_fixture.hpp"
#include "support/test_support.hpp"

namespace hosttest {
namespace {

namespace fs = std::filesystem;
using testsupport::eventually;

using PsycheWrapperHost = HostTest;

std::vector<state::spool::SpoolRow> rows(const std::string& id) {
    auto r = state::spool::peek_all(id, state::zibery::zibery_dir());
    return r ? *r : std::vector<state::spool::SpoolRow>{};
}

TEST_F(PsycheWrapperHost, RealPsycheRepliesNotifiesAndTakesItsLeave) {
    perchtest::make_perch({.id = "t", .state = "live", .pid = "\"BUSY\""});
    const fs::path psyche_dir =
        perchtest::make_perch({.id = "t-psyche", .state = "psyche", .pid = "\"BUSY\""});
    host().server().script({
        {.match = "QQPING",
         .steps = {Step::say("Answering.\n<zib:reply>pong</zib:reply>\n"
                             "<zib:notify>alice pinged</zib:notify>")}},
        {.match = "init_signoff", .steps = {Step::say("Good night.")}},
        {.match = "", .steps = {Step::say("Ready.")}},
    });
    const auto log = [&] { return testsupport::read_file(psyche_dir / "wrapper.log"); };
    const fs::path payloads = host().root() / "session-start.jsonl";
    const fs::path env_marks = host().root() / "session-start.env";
    host().add_hook("SessionStart", "cat >> " + shell_quote({payloads.string()}) +
                                        "; echo \"UW=$ZIB_UNDER_WRAPPER SID=$ZIB_SESSION_ID\" >> " +
                                        shell_quote({env_marks.string()}));

    testsupport::BackgroundProcess wrapper(
        {testsupport::zib_binary().string(), "_psyche-wrapper", "--", "t", "1200", "0",
         "t-psyche-0-00-00"},
        {.env = host().env_changes({{"ZIB_SESSION_ID", "11111111-2222-4333-8444-555555555555"}}),
         .cwd = host().project()});
    ASSERT_TRUE(eventually(
        [&] { return log().find("poll iteration 1 starting") != std::string::npos; }, 60000))
        << log() << wrapper.err();
    std::smatch m;
    const std::string started = log();
    ASSERT_TRUE(
        std::regex_search(started, m, std::regex(R"(fresh session ([0-9a-f-]{36}) gen=0 exit=0)")))
        << started;
    const std::string session = m[1];
    // The fresh session got the standing instructions as its first prompt.
    const auto first = host().requests_of(session);
    ASSERT_FALSE(first.empty());
    EXPECT_TRUE(first.front().sent("[PASSIVE_CONTEXT")) << first.front().conversation_text();

    // Its hooks can tell it from the Self's session.
    const std::string start_payload = testsupport::read_file(payloads);
    EXPECT_NE(start_payload.find(R"("agent_type":"zib-psyche")"), std::string::npos)
        << start_payload;
    EXPECT_NE(start_payload.find(session), std::string::npos) << start_payload;

    auto sent =
        testsupport::run_zib({"send", "t-psyche", "alice"},
                             {.stdin_text = "QQPING are you there?", .env = host().env_changes()});
    ASSERT_EQ(sent.exit_code, 0) << sent.err;
    ASSERT_TRUE(
        eventually([&] { return rows("alice").size() == 1 && rows("t").size() == 1; }, 60000))
        << log();
    EXPECT_EQ(rows("alice")[0].body, "pong");
    EXPECT_EQ(rows("alice")[0].from_id, "t-psyche");
    EXPECT_EQ(rows("t")[0].body, "alice pinged");

    auto signoff = testsupport::run_zib({"live", "signoff", "t"}, {.env = host().env_changes()});
    ASSERT_EQ(signoff.exit_code, 0) << signoff.err;
    ASSERT_EQ(wrapper.wait(60000), 0) << log();
    EXPECT_NE(log().find("[PSYCHE] final session exit=0"), std::string::npos) << log();
    // The turn and the final turn resumed the same session.
    const auto all = host().requests_of(session);
    EXPECT_TRUE(
        std::any_of(all.begin(), all.end(), [](const Request& r) { return r.sent("QQPING"); }));
    EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const Request& r) {
        return r.sent(R"(<EVENT type="init_signoff")");
    }));
    EXPECT_FALSE(fs::exists(psyche_dir / "ready"));
    // Resumed turns carry no agent_type; the environment marks them for the hooks instead.
    const std::string marks = testsupport::read_file(env_marks);
    EXPECT_EQ(marks, "UW=1 SID=\nUW=1 SID=\nUW=1 SID=\n");
}

}  // namespace
}  // namespace hosttest
