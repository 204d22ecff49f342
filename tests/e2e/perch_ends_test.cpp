// The ends of a perch's processes, through the built binary: a perch whose processes are all
// gone reads offline to every command that asks (list, live list, the picker, whoami), doctor
// reports it and --fix takes it offline with its record and spool kept; a live start from a
// living session takes its Self over; and live stop ends only the poll a record names.
#include <gtest/gtest.h>

#include "platform/process_identity.hpp"
#include "platform/stop_signals.hpp"
#include "state/perch_record.hpp"
#include "state/spool.hpp"
#include "support/fake_claude_env.hpp"
#include "support/perch_fixture.hpp"
#include "support/sleeper.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using perchtest::line_of;
using testsupport::BackgroundProcess;
using testsupport::eventually;
using testsupport::read_file;
using testsupport::run;
using testsupport::run_zib;

class PerchEnds : public ::testing::Test {
  protected:
    testsupport::TempHome home;
    testsupport::TempDir project;
    const std::string zib = testsupport::zib_binary().string();
    const std::string host = testsupport::built_program(CLAUDE_HOST_BINARY).string();

    // A process that ran and has ended, as a record names it: pid and start token.
    struct Ended {
        std::uint32_t pid = 0;
        std::uint64_t start = 0;
    };
    static Ended ended_process() {
        testsupport::Sleeper sleeper(/*as_zib=*/false);
        const auto token = platform::process_identity::start_token(sleeper.pid());
        EXPECT_TRUE(token);
        sleeper.end();
        return {sleeper.pid(), token.value_or(1)};
    }
    static std::string parent_start(std::uint64_t token) {
        return ",\"parent_start\":" + std::to_string(token);
    }
    // What `live list` says of `id` (its second column), or "" when it is not listed.
    static std::string live_state(const std::string& out, const std::string& id) {
        std::string line = line_of(out, id);
        if (line.empty()) return "";
        line = line.substr(line.find_first_not_of(' ', id.size()));
        return line.substr(0, line.find(' '));
    }
    std::optional<state::perch_record::InfoJson> record(const std::string& id) const {
        return state::perch_record::read_info(home.zibery() / id / "info.json");
    }
    testsupport::RunOptions in_project(
        std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) const {
        env.emplace_back("ZIB_SESSION_ID", std::nullopt);
        return {.env = std::move(env), .cwd = project.path()};
    }
};

// Perches set up (pid BUSY) in sessions whose Claude Code process is gone or still here, in
// records of this build (with the process's start token) and of older ones (without).
TEST_F(PerchEnds, APerchWhoseSessionEndedIsOfflineToEveryoneAndDoctorTakesItOffline) {
    const Ended gone = ended_process();
    const auto self = platform::this_process::pid();
    const auto self_start = platform::process_identity::own_start_token();
    struct Case {
        std::string id;
        std::uint32_t parent;
        std::string extra;
        bool online;
    };
    const std::vector<Case> cases = {
        {"gone", gone.pid, parent_start(gone.start), false},
        // The pid names a running process, but not the one that was recorded.
        {"reused", self, parent_start(self_start + 1), false},
        {"here", self, parent_start(self_start), true},
        // Older records: a pid no process has is gone; a running one may be the recorded one.
        {"old-gone", 4294967295u, "", false},
        {"old-here", self, "", true},
    };
    for (const auto& c : cases)
        perchtest::make_perch({.id = c.id,
                               .state = "live",
                               .session = "sess-" + c.id,
                               .pid = "\"BUSY\"",
                               .parent_pid = c.parent,
                               .extra = c.extra});
    // A psyche's perch between two inner polls, whose wrapper is gone.
    perchtest::make_perch({.id = "w-psyche",
                           .state = "psyche",
                           .pid = "\"BUSY\"",
                           .parent_pid = gone.pid,
                           .extra = parent_start(gone.start)});
    ASSERT_EQ(run_zib({"send", "gone", "bob"}, {.stdin_text = "still for you"}).exit_code, 0);

    const auto list = run_zib({"list", "--all"});
    const auto live_list = run_zib({"live", "list", "--all"});
    for (const auto& c : cases) {
        const std::string want = c.online ? "online" : "offline";
        EXPECT_NE(line_of(list.out, c.id).find(" " + want + " "), std::string::npos) << c.id << "\n"
                                                                                     << list.out;
        EXPECT_EQ(live_state(live_list.out, c.id), want) << c.id << "\n" << live_list.out;
        // whoami of a command that still carries that session's id.
        const auto who = run_zib({"whoami"}, {.env = {{"ZIB_SESSION_ID", "sess-" + c.id}}});
        if (c.online)
            EXPECT_EQ(who.out, c.id + "\n") << who.err;
        else
            EXPECT_NE(who.out, c.id + "\n") << who.err;
    }

    const auto doctor = run_zib({"doctor"});
    EXPECT_EQ(doctor.exit_code, 1) << doctor.out;
    EXPECT_NE(doctor.out.find("PROBLEM: perch gone: marked online but its Claude Code process " +
                              std::to_string(gone.pid) + " is gone"),
              std::string::npos)
        << doctor.out;
    // What was found: a pid that another process holds now is no dead process, and a psyche's
    // keeper is its wrapper.
    EXPECT_NE(
        doctor.out.find("PROBLEM: perch reused: marked online but its Claude Code process " +
                        std::to_string(self) + " has ended (the pid now names another process)"),
        std::string::npos)
        << doctor.out;
    EXPECT_NE(doctor.out.find("PROBLEM: perch w-psyche: marked online but its wrapper, process " +
                              std::to_string(gone.pid) + ", is gone"),
              std::string::npos)
        << doctor.out;
    EXPECT_NE(doctor.out.find("PROBLEM: perch old-gone: marked online"), std::string::npos)
        << doctor.out;
    for (const char* id : {"here", "old-here"})
        EXPECT_EQ(doctor.out.find(std::string("perch ") + id + ":"), std::string::npos)
            << doctor.out;

    const auto fixed = run_zib({"doctor", "--fix"});
    EXPECT_EQ(fixed.exit_code, 0) << fixed.out;
    EXPECT_NE(fixed.out.find("FIXED: perch gone soft-stopped"), std::string::npos) << fixed.out;
    EXPECT_FALSE(fs::exists(home.zibery() / "gone" / "ready"));
    EXPECT_TRUE(fs::exists(home.zibery() / "here" / "ready"));
    // Taken offline, not removed: its record and its waiting message stay.
    EXPECT_TRUE(record("gone"));
    const auto rows = state::spool::peek_all("gone", home.zibery());
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].body, "still for you");
    EXPECT_EQ(run_zib({"doctor"}).out, "No problems found.\n");
}

// The picker offers to start an agent whose session ended, instead of calling it live.
TEST_F(PerchEnds, ThePickerOffersAnAgentWhoseSessionEnded) {
    const Ended gone = ended_process();
    testsupport::write_file(
        project.path() / ".claude" / "LIVE_AGENT_IDS.json",
        R"({"version":2,"ids":[{"id":"ada","last_active":"2026-01-01T00:00:00Z"}],"last_used":"ada"})");
    perchtest::make_perch({.id = "ada",
                           .state = "live",
                           .pid = "\"BUSY\"",
                           .parent_pid = gone.pid,
                           .extra = parent_start(gone.start)});
    const auto spec = run_zib({"live", "pick-spec"}, in_project());
    EXPECT_EQ(spec.exit_code, 0) << spec.err;
    EXPECT_NE(spec.out.find("\"kind\": \"auto\""), std::string::npos) << spec.out;
    EXPECT_NE(spec.out.find("ada"), std::string::npos) << spec.out;
}

// The real road: perches set up, and a poll stopped by a signal, under a Claude Code stand-in
// that then goes away.
TEST_F(PerchEnds, PerchesOfASessionGoOfflineWhenItsProcessEnds) {
    // While the session runs its perch is online and its own.
    const auto during = run({host, zib, "setup", "s1", ";", zib, "list", ";", zib, "whoami"});
    EXPECT_NE(line_of(during.out, "s1").find(" online "), std::string::npos) << during.out;
    EXPECT_NE(during.out.find("\ns1\n"), std::string::npos) << during.out;
    // Then the session ends without a word.
    EXPECT_NE(line_of(run_zib({"list", "--offline"}).out, "s1").find(" offline "),
              std::string::npos);
}

// A stream poll of a session: the session ends, and the poll with it (or, where it outlives it,
// by a stop as Ctrl-C gives); its teardown leaves pid BUSY and the perch goes offline.
TEST_F(PerchEnds, APollOfASessionThatEndedIsOffline) {
    BackgroundProcess session({host, zib, "poll", "s2"});
    ASSERT_TRUE(eventually(
        [&] {
            const auto r = record("s2");
            return r && r->pid.number() && r->pid_start &&
                   fs::exists(home.zibery() / "s2" / "ready");
        },
        20000))
        << session.err();
    const auto polling = *record("s2");
    EXPECT_NE(line_of(run_zib({"list"}).out, "s2").find(" online "), std::string::npos);
    session.kill();
    ASSERT_TRUE(session.wait(20000));
    if (platform::process_identity::is_same_process(*polling.pid.number(), *polling.pid_start))
        platform::stop_signals::stop_process(*polling.pid.number(),
                                             platform::stop_signals::kTeardownGrace);
    ASSERT_TRUE(eventually(
        [&] {
            const auto r = record("s2");
            return r && r->pid.text();
        },
        20000));
    // Its teardown left pid BUSY, and no start token of the ended poll.
    EXPECT_EQ(read_file(home.zibery() / "s2" / "info.json").find("\"pid_start\""),
              std::string::npos);
    EXPECT_NE(line_of(run_zib({"list", "--offline"}).out, "s2").find(" offline "),
              std::string::npos);
}

// A poll killed outright, then its perch set up again: the record names no process, and so
// carries no start token of the dead poll.
TEST_F(PerchEnds, SetupAfterAKilledPollKeepsNoStartTokenOfIt) {
    BackgroundProcess poll({zib, "poll", "k"});
    ASSERT_TRUE(eventually(
        [&] {
            const auto r = record("k");
            return r && r->pid.number() == static_cast<std::uint32_t>(poll.pid()) && r->pid_start;
        },
        20000))
        << poll.err();
    poll.kill();
    ASSERT_TRUE(poll.wait(20000));
    ASSERT_EQ(run_zib({"setup", "k"}).exit_code, 0);
    const std::string text = read_file(home.zibery() / "k" / "info.json");
    EXPECT_NE(text.find(R"("pid":"BUSY")"), std::string::npos) << text;
    EXPECT_EQ(text.find("\"pid_start\""), std::string::npos) << text;
    // The Claude Code process is recorded with its own token (here: this test).
    const auto r = record("k");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->parent_pid, platform::this_process::pid());
    EXPECT_EQ(r->parent_start, platform::process_identity::own_start_token());
}

// After the orphan road the Self is marked online with a Claude Code process that is gone; a
// start from a new, living session takes it over: its process, start token and session.
TEST_F(PerchEnds, AStartFromALivingSessionAdoptsItsClaudeProcess) {
    testsupport::FakeClaude claude;
    claude.script(R"({"default":{"result":"ok"}})");
    const Ended gone = ended_process();
    for (const char* how : {"start", "revive"}) {
        perchtest::make_perch({.id = "t",
                               .state = "live",
                               .session = "old-session",
                               .pid = "\"BUSY\"",
                               .parent_pid = gone.pid,
                               .extra = parent_start(gone.start)});
        const std::string session = std::string("new-") + how;
        const auto r =
            run({host, zib, "live", how, "t"}, in_project({{"ZIB_SESSION_ID", session}}));
        ASSERT_EQ(r.exit_code, 0) << how << " " << r.err;
        EXPECT_EQ(r.out.rfind(how == std::string("start") ? "Started t " : "Revived t ", 0), 0u)
            << r.out;
        // The record names the session the command ran in (the stand-in, which has ended by
        // now), no longer the one that was gone.
        const auto rec = record("t");
        ASSERT_TRUE(rec);
        ASSERT_TRUE(rec->parent_pid) << how;
        EXPECT_NE(*rec->parent_pid, gone.pid) << how;
        ASSERT_TRUE(rec->parent_start) << how;
        EXPECT_NE(*rec->parent_start, gone.start) << how;
        EXPECT_EQ(rec->session_id, session);
        EXPECT_EQ(run_zib({"live", "stop", "t"}).exit_code, 0);
    }
}

// `live stop` ends the poll its record names, never a process that only has its pid now: here
// another zib process, with another start token than the recorded one.
TEST_F(PerchEnds, LiveStopLeavesAProcessThatOnlyHasTheRecordedPid) {
    testsupport::Sleeper other;
    perchtest::make_perch(
        {.id = "a", .state = "live", .pid = other.json(), .pid_start = other.start_json(-1000)});
    const auto stopped = run_zib({"live", "stop", "a"});
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    EXPECT_TRUE(other.left_running());
    EXPECT_FALSE(fs::exists(home.zibery() / "a" / "ready"));
}

// `live stop y` and `live signoff y` where there is no agent y, only an agent named y-psyche
// (a fork may make one): nothing of that agent is touched.
TEST_F(PerchEnds, StopAndSignoffNeverTakeTheAgentYPsycheForY) {
    const auto claude = testsupport::claude_pid_of_children();
    for (const char* id : {"y-psyche", "y-psyche-psyche"})
        perchtest::make_perch({.id = id,
                               .state = std::string(id) == "y-psyche" ? "live" : "psyche",
                               .pid = "\"BUSY\"",
                               .parent_pid = claude});
    for (const auto& args : {std::vector<std::string>{"live", "stop", "y"},
                             std::vector<std::string>{"live", "signoff", "y"}}) {
        const auto r = run_zib(args);
        EXPECT_EQ(r.exit_code, 1) << args[1];
        EXPECT_EQ(r.err, "No live agent named 'y'.\n") << args[1];
        EXPECT_EQ(r.out, "") << args[1];
    }
    for (const char* id : {"y-psyche", "y-psyche-psyche"})
        EXPECT_TRUE(fs::exists(home.zibery() / id / "ready")) << id;
    EXPECT_FALSE(fs::exists(home.zibery() / "y-psyche-psyche" / "spool.db"));
}

// A start where no Claude Code process runs above (a script, a CI step) says which process the
// agent's life is now tied to.
TEST_F(PerchEnds, AStartWithoutClaudeCodeAboveSaysWhatTheAgentEndsWith) {
    if (testsupport::claude_pid_of_children() != platform::this_process::pid())
        GTEST_SKIP() << "this test runs under a Claude Code process, which the start finds";
    testsupport::FakeClaude claude;
    claude.script(R"({"default":{"result":"ok"}})");
    const auto r = run({zib, "live", "start", "tied"}, in_project());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("live agent tied's Self is tied to process " +
                         std::to_string(platform::this_process::pid())),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("when that process ends, the agent signs itself off"), std::string::npos)
        << r.err;
    // Started again under a Claude Code process, nothing of the kind.
    ASSERT_EQ(run_zib({"live", "stop", "tied"}).exit_code, 0);
    const auto under = run({host, zib, "live", "start", "tied"}, in_project());
    ASSERT_EQ(under.exit_code, 0) << under.err;
    EXPECT_EQ(under.err.find("is tied to process"), std::string::npos) << under.err;
    EXPECT_EQ(run_zib({"live", "stop", "tied"}).exit_code, 0);
}

}  // namespace
