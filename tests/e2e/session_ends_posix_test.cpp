// The ends of a session that come without a hook, and its return, through the built binary: a
// session killed outright (its poll notices, ends, and leaves the perch offline until the
// session returns, so that what is sent meanwhile waits), a session resumed in a new process
// (it gets back what its end took offline, and its waiting messages once), and one session held
// by two processes (neither takes the other's perch, nor ends it).
#include <gtest/gtest.h>

#include "state/perch_record.hpp"
#include "state/spool.hpp"
#include "support/perch_fixture.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::BackgroundProcess;
using testsupport::eventually;
using testsupport::KnownProcess;
using testsupport::run_zib;

class SessionEnds : public ::testing::Test {
  protected:
    testsupport::TempHome home;
    const std::string zib = testsupport::zib_binary().string();
    const std::string host = testsupport::built_program(CLAUDE_HOST_BINARY).string();

    testsupport::TempDir bin;

    std::optional<state::perch_record::InfoJson> record(const std::string& id) const {
        return state::perch_record::read_info(home.zibery() / id / "info.json");
    }
    // A shell named like Claude Code, whose children outlive it as the real one's tool
    // commands do (the test's claude_host ties its children to its life).
    std::string claude_shell() const {
        const fs::path shell = bin.path() / "claude-self";
        if (!fs::exists(shell)) fs::copy_file("/bin/sh", shell);
        return shell.string();
    }
};

// The stand-in for Claude Code is killed (SIGKILL) while the poll it started in the background
// streams: a plain listener and a live Self's poll alike.
TEST_F(SessionEnds, APollEndsWithItsSessionKilledOutrightAndWhatIsSentThenWaits) {
    for (const std::string how : {"", " --live"}) {
        const std::string id = how.empty() ? "k1" : "k2";
        BackgroundProcess session(
            {claude_shell(), "-c",
             zib + " poll " + id + how + " >/dev/null 2>&1 & exec sleep 1000"});
        ASSERT_TRUE(eventually(
            [&] {
                const auto r = record(id);
                return r && r->pid.number() && r->pid_start && r->parent_start &&
                       r->parent_pid == static_cast<std::uint32_t>(session.pid()) &&
                       fs::exists(home.zibery() / id / "ready");
            },
            20000))
            << id << ": " << session.err();
        const KnownProcess poll(*record(id)->pid.number());
        EXPECT_NE(perchtest::line_of(run_zib({"list"}).out, id).find(" online "),
                  std::string::npos);

        session.kill();
        ASSERT_TRUE(session.wait(20000));
        // Nobody stops the poll: it ends on its own.
        ASSERT_TRUE(eventually([&] { return poll.gone(); })) << id;
        EXPECT_FALSE(fs::exists(home.zibery() / id / "ready")) << id;
        EXPECT_TRUE(fs::exists(home.zibery() / id / ".session-ended")) << id;
        EXPECT_TRUE(record(id)->pid.text()) << id;
        EXPECT_NE(perchtest::line_of(run_zib({"list", "--offline"}).out, id).find(" offline "),
                  std::string::npos)
            << id;
        EXPECT_EQ(run_zib({"doctor"}).out, "No problems found.\n") << id;

        const auto sent = run_zib({"send", id, "bob"}, {.stdin_text = "after the end"});
        EXPECT_EQ(sent.exit_code, 0) << sent.err;
        EXPECT_TRUE(sent.out.starts_with("SPOOLED:" + id)) << sent.out;
        const auto rows = state::spool::peek_all(id, home.zibery());
        ASSERT_TRUE(rows);
        ASSERT_EQ(rows->size(), 1u) << id;
        EXPECT_EQ((*rows)[0].body, "after the end");
    }
}

constexpr const char* kSession = "1a2b3c4d-0000-4000-8000-00000000e2d5";

// Hook payloads of the session kSession, as files a command reads on its standard input.
struct Payloads {
    testsupport::TempDir dir;
    Payloads() {
        const std::string sid = std::string("\"session_id\":\"") + kSession + "\"";
        testsupport::write_file(dir.path() / "end.json",
                                "{" + sid + R"(,"hook_event_name":"SessionEnd","reason":"other"})");
        testsupport::write_file(
            dir.path() / "start.json",
            "{" + sid + R"(,"hook_event_name":"SessionStart","source":"resume"})");
        testsupport::write_file(
            dir.path() / "prompt.json",
            "{" + sid + R"(,"hook_event_name":"UserPromptSubmit","prompt":"go on"})");
    }
    std::string operator()(const char* name) const { return (dir.path() / name).string(); }
};

std::vector<std::string> parts(const std::string& out) {
    std::vector<std::string> found;
    std::size_t at = 0;
    while (true) {
        const auto end = out.find("===\n", at);
        found.push_back(out.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) return found;
        at = end + 4;
    }
}

// The session ends (its SessionEnd hook), a message is sent meanwhile, and the same session is
// resumed in a new process: what the end took offline comes back, and the message reaches it
// once; a perch the user stopped stays stopped.
TEST_F(SessionEnds, AResumedSessionGetsBackWhatItsEndTookOfflineAndItsMessagesOnce) {
    const Payloads payload;
    const testsupport::RunOptions in_session{.env = {{"ZIB_SESSION_ID", kSession}}};
    const auto first =
        testsupport::run({claude_shell(), "-c",
                          zib + " setup r1 && " + zib + " setup r2 && " + zib + " stop r2 && " +
                              zib + " hook-session-end < " + payload("end.json")},
                         in_session);
    ASSERT_EQ(first.exit_code, 0) << first.err;
    EXPECT_FALSE(fs::exists(home.zibery() / "r1" / "ready"));
    EXPECT_TRUE(fs::exists(home.zibery() / "r1" / ".session-ended"));
    EXPECT_FALSE(fs::exists(home.zibery() / "r2" / ".session-ended"));

    const auto sent = run_zib({"send", "r1", "bob"}, {.stdin_text = "waiting for you"});
    EXPECT_TRUE(sent.out.starts_with("SPOOLED:r1")) << sent.out;

    // The new process knows its session only from the hooks' payloads.
    const auto resumed = testsupport::run(
        {claude_shell(), "-c",
         zib + " plugin-session-start < " + payload("start.json") + "; echo ===; " + zib +
             " hook-prompt < " + payload("prompt.json") + "; echo ===; " + zib + " hook-prompt < " +
             payload("prompt.json") + "; echo ===; " + zib + " list"},
        {.env = {{"ZIB_SESSION_ID", std::nullopt}, {"CLAUDE_ENV_FILE", std::nullopt}}});
    const auto out = parts(resumed.out);
    ASSERT_EQ(out.size(), 4u) << resumed.out << resumed.err;
    EXPECT_NE(out[0].find("<zib-active-perch id=\"r1\""), std::string::npos) << out[0];
    EXPECT_EQ(out[0].find("id=\"r2\""), std::string::npos) << out[0];
    EXPECT_NE(out[1].find("waiting for you"), std::string::npos) << out[1] << resumed.err;
    EXPECT_EQ(out[2].find("waiting for you"), std::string::npos) << out[2];
    EXPECT_NE(perchtest::line_of(out[3], "r1").find(" online "), std::string::npos) << out[3];
    EXPECT_EQ(perchtest::line_of(out[3], "r2"), "") << out[3];
    EXPECT_FALSE(fs::exists(home.zibery() / "r1" / ".session-ended"));
    EXPECT_FALSE(fs::exists(home.zibery() / "r2" / "ready"));
}

// A second process resumes a session whose first process still runs and polls: its start takes
// nothing over, and its end ends nothing of the first.
TEST_F(SessionEnds, ASecondProcessOfOneSessionNeitherTakesNorEndsTheFirstsPerch) {
    const Payloads payload;
    BackgroundProcess first(
        {claude_shell(), "-c",
         zib + " setup t1 && { " + zib + " poll t1 >/dev/null 2>&1 & exec sleep 1000; }"},
        {.env = {{"ZIB_SESSION_ID", kSession}}});
    ASSERT_TRUE(eventually(
        [&] {
            const auto r = record("t1");
            return r && r->pid.number() && r->session_id == kSession &&
                   fs::exists(home.zibery() / "t1" / "ready");
        },
        20000))
        << first.err();
    const KnownProcess poll(*record("t1")->pid.number());
    ASSERT_TRUE(eventually(
        [&] {
            const auto sent = run_zib({"send", "t1", "bob"}, {.stdin_text = "ping"});
            return sent.out.starts_with("SENT:t1 (live)");
        },
        20000));

    const auto second = testsupport::run(
        {claude_shell(), "-c",
         zib + " plugin-session-start < " + payload("start.json") + " >/dev/null; " + zib +
             " hook-session-end < " + payload("end.json")},
        {.env = {{"ZIB_SESSION_ID", std::nullopt}, {"CLAUDE_ENV_FILE", std::nullopt}}});
    ASSERT_EQ(second.exit_code, 0) << second.err;

    EXPECT_FALSE(poll.gone());
    EXPECT_TRUE(fs::exists(home.zibery() / "t1" / "ready"));
    EXPECT_EQ(record("t1")->parent_pid, static_cast<std::uint32_t>(first.pid()));
    const auto sent = run_zib({"send", "t1", "bob"}, {.stdin_text = "still yours"});
    EXPECT_TRUE(sent.out.starts_with("SENT:t1 (live)")) << sent.out;
}

}  // namespace
