// The psyche wrapper with the real Claude Code CLI as its psyche, against the scripted model
// server: a message gets its reply, a notification reaches the Self, and sign-off ends the
// wrapper after its final turn; every run names its agent, so the session-start hook leaves
// it alone.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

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
    host().add_hook("SessionStart", "cat >> " + shell_quote({payloads.string()}) + "; echo >> " +
                                        shell_quote({payloads.string()}) +
                                        "; echo \"UW=$ZIB_UNDER_WRAPPER SID=$ZIB_SESSION_ID\" >> " +
                                        shell_quote({env_marks.string()}));
    // The real road too: the Self's perch (no Claude process recorded) would be offered to
    // any session that does not say it is the psyche's.
    host().add_hook("SessionStart",
                    shell_quote({testsupport::zib_binary().string(), "plugin-session-start"}));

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

    const std::string start_payload = testsupport::read_file(payloads);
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
    // Every run, the resumed ones too, tells its hooks that it is the psyche's.
    const std::string marks = testsupport::read_file(env_marks);
    EXPECT_EQ(marks, "UW=1 SID=\nUW=1 SID=\nUW=1 SID=\n");
    std::istringstream lines(testsupport::read_file(payloads));
    std::size_t starts = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        ++starts;
        EXPECT_NE(line.find(R"("agent_type":"zib-psyche")"), std::string::npos) << line;
    }
    EXPECT_EQ(starts, 3u);
    for (const auto& request : all)
        EXPECT_FALSE(request.sent("<zib-active-perch")) << request.conversation_text();
}

}  // namespace
}  // namespace hosttest
