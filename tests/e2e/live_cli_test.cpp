// The live commands through the built binary, on real perches, processes and files.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#ifndef _WIN32
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "base/path_text.hpp"
#include "base/utf8.hpp"
#include "live/agent_lock.hpp"
#include "platform/process.hpp"
#include "platform/spawn.hpp"
#include "platform/this_process.hpp"
#include "state/agent_ids.hpp"
#include "state/perch_record.hpp"
#include "state/spool.hpp"
#include "support/fake_claude_env.hpp"
#include "support/perch_fixture.hpp"
#include "support/platform_skip.hpp"
#include "support/sleeper.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::BackgroundProcess;
using testsupport::contains;
using testsupport::eventually;
using testsupport::read_file;
using testsupport::run_zib;
using testsupport::write_file;

class LiveCli : public ::testing::Test {
  protected:
    testsupport::TempHome home;
    testsupport::TempDir tmp;
    const std::string zib = testsupport::zib_binary().string();
    fs::path project = tmp.path() / "projx";
    // Whatever psyche a test starts finds a `claude` that fails at once, never a real one.
    testsupport::FakeClaude claude;

    void SetUp() override {
        fs::create_directories(project);
        claude.script(R"({"default":{"exit":1,"is_error":true}})");
    }
    void TearDown() override { (void)live({"stop", "--all"}); }

    testsupport::RunResult live(std::vector<std::string> args, std::string stdin_text = "") {
        args.insert(args.begin(), "live");
        return run_zib(args, {.stdin_text = std::move(stdin_text),
                              .env = {{"ZIB_SESSION_ID", std::nullopt}},
                              .cwd = project});
    }
    fs::path pid_file(const std::string& id) const {
        return home.zibery() / (".psyche-wrapper-" + id + ".pid");
    }
    std::optional<state::perch_record::InfoJson> record(const std::string& id) const {
        return state::perch_record::read_info(home.zibery() / id / "info.json");
    }
    bool ready(const std::string& id) const { return fs::exists(home.zibery() / id / "ready"); }
    std::vector<state::spool::SpoolRow> rows(const std::string& id) const {
        auto r = state::spool::peek_all(id, home.zibery());
        return r ? *r : std::vector<state::spool::SpoolRow>{};
    }
    // A zib process that lives until it is signalled.
    std::unique_ptr<BackgroundProcess> zib_process() {
        auto p = std::make_unique<BackgroundProcess>(
            std::vector<std::string>{zib, "live", "pulse-wait", "600"});
        // Up once it runs zib (on POSIX the fork runs the test binary for a moment).
        EXPECT_TRUE(eventually([&] {
            return testsupport::runs_program(static_cast<std::uint32_t>(p->pid()),
                                             testsupport::zib_binary());
        }));
        return p;
    }
};

TEST_F(LiveCli, StartBringsTheAgentUpAndRecordsTheWrapper) {
    auto r = live({"start", "alpha", "--period", "60"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("Started alpha (psyche alpha-psyche, wrapper pid ")) << r.out;
    EXPECT_TRUE(contains(r.out, "gen 1, session alpha-psyche-1-")) << r.out;

    const std::string pid_text = read_file(pid_file("alpha"));
    EXPECT_GT(std::stoul(pid_text), 0u);
    EXPECT_TRUE(contains(r.out, "wrapper pid " + pid_text + ","));

    ASSERT_TRUE(record("alpha"));
    EXPECT_EQ(record("alpha")->state, state::perch_record::PerchState::Live);
    EXPECT_TRUE(ready("alpha"));
    ASSERT_TRUE(record("alpha-psyche"));
    EXPECT_EQ(record("alpha-psyche")->state, state::perch_record::PerchState::Psyche);

    const auto ids = state::agent_ids::read_from(project / ".claude" / "LIVE_AGENT_IDS.json");
    EXPECT_EQ(ids.last_used, "alpha");
    ASSERT_EQ(ids.ids.size(), 1u);
    EXPECT_EQ(ids.ids[0].id, "alpha");

    auto stopped = live({"stop", "alpha"});
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    EXPECT_FALSE(fs::exists(pid_file("alpha")));
    EXPECT_FALSE(ready("alpha-psyche"));
    EXPECT_FALSE(ready("alpha"));
    const auto pid = static_cast<std::uint32_t>(std::stoul(pid_text));
    EXPECT_TRUE(eventually([&] { return !platform::process::is_process_alive(pid); }));
}

TEST_F(LiveCli, StartMakesAListeningSelfLiveAndKeepsItsPoll) {
    testsupport::Sleeper poll;
    perchtest::make_perch({.id = "beta", .state = "listener", .pid = poll.json()});
    auto r = live({"start", "beta"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_TRUE(record("beta"));
    EXPECT_EQ(record("beta")->state, state::perch_record::PerchState::Live);
    EXPECT_EQ(record("beta")->pid.number(), poll.pid());
    EXPECT_TRUE(ready("beta-psyche"));
}

TEST_F(LiveCli, StartRefusesBadIdsAndARunningWrapper) {
    for (const std::string& id : std::vector<std::string>{"../x", "a b", std::string(59, 'a')}) {
        auto r = live({"start", id});
        EXPECT_EQ(r.exit_code, 1) << id;
        EXPECT_TRUE(contains(r.err, "invalid agent_id '")) << r.err;
    }
    EXPECT_FALSE(fs::exists(project / ".claude"));

    auto wrapper = zib_process();
    write_file(pid_file("alpha"), std::to_string(wrapper->pid()));
    auto again = live({"start", "alpha"});
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_TRUE(
        contains(again.err, "already running (wrapper pid " + std::to_string(wrapper->pid())))
        << again.err;
    EXPECT_FALSE(wrapper->wait(0));
}

// Without its host program the psyche would never answer a message: start, revive, fork and
// reboot say so before they touch the agent (reboot would otherwise stop it for nothing).
TEST_F(LiveCli, NoHostProgramIsRefusedBeforeTheAgentIsTouched) {
    perchtest::make_perch({.id = "known", .state = "live"});
    write_file(home.home() / "psyches" / "tracked" / "src.md", "source context\n");
    testsupport::TempDir no_claude;
    const auto before = testsupport::tree(home.home());
    const std::vector<std::vector<std::string>> commands = {
        {"live", "start", "fresh"},
        {"live", "revive", "known"},
        {"live", "fork", "src", "copy"},
        {"reboot", "known"},
    };
    for (const auto& args : commands) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        const auto r = run_zib(
            args, {.env = {{"PATH", no_claude.path().string()}, {"ZIB_SESSION_ID", std::nullopt}},
                   .cwd = project});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(contains(r.err, "its host program `claude` (Claude Code) is not found on PATH"))
            << r.err;
        EXPECT_EQ(testsupport::tree(home.home()), before);
        EXPECT_FALSE(fs::exists(project / ".claude"));
    }
}

// A wrapper that ends before it is up (holding the agent's wrapper lock, named in its pid
// file; here the pid file cannot be written) is reported, and its psyche is left offline.
TEST_F(LiveCli, WrapperThatEndsBeforeItIsUpIsReported) {
    fs::create_directories(pid_file("alpha") / "in-the-way");
    const auto r = live({"start", "alpha"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(
        r.err,
        "cannot start the psyche wrapper: it ended before it held the agent's wrapper lock\n");
    EXPECT_FALSE(ready("alpha-psyche"));
}

// A live agent's psyche perch is its wrapper's alone. One `setup` or `poll` of it by anyone
// else used to make it a listener's perch, which no start or revive would take over: both now
// refuse it, before the agent ever ran and while it runs, and the agent starts.
TEST_F(LiveCli, PsychePerchIsTheWrappersAloneSoTheAgentAlwaysStarts) {
    const std::string refused =
        "'t-psyche' is the psyche perch of live agent t: only the agent's "
        "psyche wrapper sets it up and polls it. `zib live start t`";
    const struct {
        std::vector<std::string> args;
        bool under_wrapper;
    } cases[] = {
        {{"setup", "t-psyche"}, false},
        {{"setup", "t-psyche", "listen"}, true},
        {{"poll", "t-psyche", "--once"}, false},
        {{"poll", "t-psyche"}, false},
        {{"poll", "--live", "t-psyche", "--pulse-interval", "1"}, false},
        // The wrapper's own form, but from outside it.
        {{"poll", "--psyche", "--pulse-interval", "1", "--once", "--", "t-psyche"}, false},
        // Under the wrapper, but not as the psyche.
        {{"poll", "t-psyche", "--pulse-interval", "1", "--once"}, true},
    };
    const auto refuse_all = [&] {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.args[0] + " " + c.args[1] + (c.under_wrapper ? " under wrapper" : ""));
            testsupport::RunOptions opts{.cwd = project};
            opts.env.emplace_back("ZIB_UNDER_WRAPPER",
                                  c.under_wrapper ? std::optional<std::string>("1") : std::nullopt);
            const auto r = run_zib(c.args, opts);
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_TRUE(contains(r.err, refused)) << r.err;
        }
    };
    refuse_all();
    EXPECT_FALSE(fs::exists(home.zibery() / "t-psyche"));

    ASSERT_EQ(live({"start", "t"}).exit_code, 0);
    refuse_all();
    ASSERT_TRUE(record("t-psyche"));
    EXPECT_EQ(record("t-psyche")->state, state::perch_record::PerchState::Psyche);
    EXPECT_EQ(live({"revive", "t"}).exit_code, 0);
    ASSERT_TRUE(record("t-psyche"));
    EXPECT_EQ(record("t-psyche")->state, state::perch_record::PerchState::Psyche);

    // Ids that name no psyche are anyone's; the wrapper's inner poll is the psyche's own.
    for (const std::string id : {"psyche", "-psyche", "t-psyches"})
        EXPECT_EQ(run_zib({"setup", "--", id}).exit_code, 0) << id;
    const auto inner =
        run_zib({"poll", "--psyche", "--pulse-interval", "1", "--once", "--", "u-psyche", "listen"},
                {.env = {{"ZIB_UNDER_WRAPPER", "1"}}});
    EXPECT_EQ(inner.exit_code, 0) << inner.err;
    EXPECT_TRUE(inner.out.starts_with("PULSE_TRIGGER (")) << inner.out;
    ASSERT_TRUE(record("u-psyche"));
    EXPECT_EQ(record("u-psyche")->state, state::perch_record::PerchState::Psyche);
}

// A valid perch id with no room for "-psyche" names no live agent: every command that would
// act on one refuses it with the one rule before it writes anything.
TEST_F(LiveCli, AnIdWithNoRoomForItsPsycheIsRefusedBeforeAnythingIsWritten) {
    const std::string no_room = std::string(50, 'r') + "-toolong";  // 58 bytes
    write_file(home.home() / "psyches" / "tracked" / "src.md", "source context\n");
    const auto before = testsupport::tree(home.home());
    const std::vector<std::vector<std::string>> commands = {
        {"live", "start", no_room},
        {"live", "revive", no_room},
        {"live", "stop", no_room},
        {"reboot", no_room},
        {"live", "fork", "src", no_room},
        {"live", "clear-psyche", no_room},
        {"live", "commune", no_room},
        {"live", "context-save", no_room, "status"},
        {"live", "amend-signoff", no_room, "note"},
        {"_psyche-wrapper", "--", no_room, "1200", "1", no_room + "-psyche-1-00-00"},
    };
    for (const auto& args : commands) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        const auto r = run_zib(
            args,
            {.stdin_text = "a note", .env = {{"ZIB_SESSION_ID", std::nullopt}}, .cwd = project});
        EXPECT_EQ(r.exit_code, 1) << r.out;
        EXPECT_TRUE(contains(r.err,
                             "must match [A-Za-z0-9_-]{1,57} (a live agent's id leaves "
                             "room for its psyche's \"-psyche\")"))
            << r.err;
        EXPECT_FALSE(contains(r.out, "copied")) << r.out;
        EXPECT_EQ(testsupport::tree(home.home()), before);
        EXPECT_FALSE(fs::exists(project / ".claude"));
    }
}

TEST_F(LiveCli, StopEndsOnlyARecordedProcessThatIsStillOurs) {
    perchtest::make_perch({.id = "alpha", .state = "live"});
    // A pid that now names someone else's program.
    testsupport::Sleeper stranger(false);
    write_file(pid_file("alpha"), stranger.json());
    EXPECT_EQ(live({"stop", "alpha"}).exit_code, 0);
    EXPECT_FALSE(fs::exists(pid_file("alpha")));
    EXPECT_TRUE(stranger.left_running());  // still running until the test ended it

    // Ours, but started after the record was written: a reused pid.
    auto late = zib_process();
    write_file(pid_file("alpha"), std::to_string(late->pid()));
    fs::last_write_time(pid_file("alpha"),
                        fs::file_time_type::clock::now() - std::chrono::hours(1));
    EXPECT_EQ(live({"stop", "alpha"}).exit_code, 0);
    EXPECT_FALSE(late->wait(0));

    // Ours and recorded after it started: ended.
    write_file(pid_file("alpha"), std::to_string(late->pid()));
    auto r = live({"stop", "alpha"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "Stopped alpha (wrapper ended)\n");
    EXPECT_TRUE(late->wait(10000));
}

TEST_F(LiveCli, StopNeedsAnIdOrAllAndAKnownAgent) {
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    } cases[] = {
        {{"stop"},
         64,
         "",
         "error: an <ID> or '--all' is required\n\nUsage: zib live stop [OPTIONS] [ID]\n\nFor "
         "more information, try 'zib live stop --help'.\n"},
        {{"stop", "alpha", "--all"}, 1, "", "zib live stop: give an <ID> or --all, not both\n"},
        {{"stop", "nobody"}, 1, "", "No live agent named 'nobody'.\n"},
        {{"stop", "--all"}, 0, "No live agents.\n", ""},
    };
    for (const auto& c : cases) {
        auto r = live(c.args);
        EXPECT_EQ(r.exit_code, c.status) << c.args.size();
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(live({"stop", "../x"}).exit_code, 1);
}

// Sign-off refuses what stop refuses: an agent nobody started, and an id with no room for its
// psyche's, whichever of its three names is used.
TEST_F(LiveCli, SignoffRefusesAnAgentThatIsNotThere) {
    perchtest::make_perch({.id = "plain", .state = "listener"});
    const std::string no_room = std::string(58, 'g');
    const auto before = testsupport::tree(home.home());
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"live", "signoff", "ghost"}, "No live agent named 'ghost'.\n"},
        {{"live", "signoff", "ghost", "false", "-m", "bye"}, "No live agent named 'ghost'.\n"},
        {{"signoff", "ghost"}, "No live agent named 'ghost'.\n"},
        {{"stash", "ghost", "true"}, "No live agent named 'ghost'.\n"},
        {{"live", "signoff", "plain"}, "No live agent named 'plain'.\n"},
        {{"live", "stop", "ghost"}, "No live agent named 'ghost'.\n"},
        {{"live", "signoff", no_room}, "(a live agent's id leaves room for its psyche's"},
        {{"live", "stop", no_room}, "(a live agent's id leaves room for its psyche's"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const auto r = run_zib(c.args, {.cwd = project});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(contains(r.err, c.err)) << r.err;
    }
    EXPECT_EQ(testsupport::tree(home.home()), before);
    EXPECT_TRUE(ready("plain"));

    // A live agent whose psyche never ran is still signed off.
    perchtest::make_perch({.id = "solo", .state = "live"});
    const auto r = live({"signoff", "solo"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "SIGNOFF:solo has_psyche=true\n");
    EXPECT_FALSE(ready("solo"));
}

// A perch whose marker cannot be removed (a read-only state home; here a folder in its place)
// stays online: no stop says it stopped it.
TEST_F(LiveCli, StopsThatLeaveAPerchOnlineSaySo) {
    const fs::path alpha = perchtest::make_perch({.id = "alpha", .state = "live"});
    perchtest::make_perch({.id = "other"});
    fs::remove(alpha / "ready");
    fs::create_directories(alpha / "ready" / "in-the-way");
    const std::string cannot = "cannot remove " + (alpha / "ready").string() + ": ";

    auto r = live({"stop", "alpha"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("Could not stop alpha (no wrapper was running): " + cannot))
        << r.err;

    r = run_zib({"stop", "alpha"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("Could not stop alpha: " + cannot)) << r.err;

    // The others still go offline, and the whole says it did not all succeed.
    r = run_zib({"stop", "--all"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "Stopped other\n");
    EXPECT_TRUE(r.err.starts_with("Could not stop alpha: " + cannot)) << r.err;
    EXPECT_FALSE(ready("other"));
    EXPECT_TRUE(ready("alpha"));
}

// A command that holds an agent's launch lock and never lets go (a suspended one; here this
// test, which said it would be done at once) keeps nobody waiting for good: stop and start give
// up and name it, `--all` stops the other agents, and once it lets go the stop goes through.
TEST_F(LiveCli, LaunchLockHeldPastItsTimeIsGivenUpOnAndItsHolderNamed) {
    perchtest::make_perch({.id = "alpha", .state = "live"});
    perchtest::make_perch({.id = "beta", .state = "live"});
    const std::string named = "the launch lock of live agent alpha is held by process " +
                              std::to_string(platform::this_process::pid()) + " for ";
    {
        auto holder = live::agent_lock::Launch::take("alpha", std::chrono::seconds(0));
        ASSERT_TRUE(holder) << holder.error().message;
        const testsupport::RunOptions opts{.env = {{"ZIB_SESSION_ID", std::nullopt}},
                                           .cwd = project};
        BackgroundProcess one({zib, "live", "stop", "alpha"}, opts);
        BackgroundProcess all({zib, "live", "stop", "--all"}, opts);
        BackgroundProcess start({zib, "live", "revive", "alpha"}, opts);
        ASSERT_EQ(one.wait(120000), 1);
        EXPECT_EQ(one.rest_of_output(), "");
        EXPECT_TRUE(contains(one.err(), "Could not stop alpha: " + named)) << one.err();
        ASSERT_EQ(all.wait(120000), 1);
        EXPECT_EQ(all.rest_of_output(), "Stopped beta (no wrapper was running)\n");
        EXPECT_TRUE(contains(all.err(), "Could not stop alpha: " + named)) << all.err();
        ASSERT_EQ(start.wait(120000), 1);
        EXPECT_EQ(start.rest_of_output(), "");
        EXPECT_TRUE(start.err().starts_with(named)) << start.err();
        EXPECT_TRUE(ready("alpha"));
        EXPECT_FALSE(ready("beta"));
        EXPECT_FALSE(fs::exists(pid_file("alpha")));
    }
    // The holder took its name away with the lock.
    EXPECT_FALSE(fs::exists(home.zibery() / ".psyche-wrapper-alpha.launch"));
    EXPECT_EQ(live({"stop", "alpha"}).exit_code, 0);
    EXPECT_FALSE(ready("alpha"));
}

TEST_F(LiveCli, StopAllTakesEveryAgentOffline) {
    perchtest::make_perch({.id = "a", .state = "live"});
    perchtest::make_perch({.id = "b-psyche", .state = "psyche"});
    perchtest::make_perch({.id = "c", .state = "listener"});
    write_file(pid_file("d"), "4294967295");
    auto r = live({"stop", "--all"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out,
              "Stopped a (no wrapper was running)\nStopped b (no wrapper was running)\n"
              "Stopped d (no wrapper was running)\n");
    EXPECT_FALSE(ready("a"));
    EXPECT_FALSE(ready("b-psyche"));
    EXPECT_TRUE(ready("c"));  // not a live agent
}

TEST_F(LiveCli, ListShowsLiveAgentsByMode) {
    testsupport::Sleeper poll;
    perchtest::make_perch({.id = "on",
                           .state = "live",
                           .pid = poll.json(),
                           .extra = R"(,"project_history":["projx"])"});
    perchtest::make_perch({.id = "off", .state = "live", .ready = false});
    perchtest::make_perch({.id = "plain", .state = "listener", .pid = poll.json()});
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> shown;
        std::string empty;
    } cases[] = {
        {{"list"}, {"on"}, ""},
        {{"list", "--all"}, {"off", "on"}, ""},
        {{"list", "--offline"}, {"off"}, ""},
        {{"list", "--here"}, {"on"}, ""},
        {{"list", "--offline", "--here"}, {}, "No offline live agents for this repository.\n"},
    };
    for (const auto& c : cases) {
        auto r = live(c.args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        if (c.shown.empty()) {
            EXPECT_EQ(r.out, c.empty);
            continue;
        }
        std::string ids;
        std::size_t pos = 0;
        while (pos < r.out.size()) {
            const auto end = r.out.find('\n', pos);
            ids += r.out.substr(pos, r.out.find(' ', pos) - pos) + ",";
            pos = end + 1;
        }
        std::string want;
        for (const auto& id : c.shown) want += id + ",";
        EXPECT_EQ(ids, want) << r.out;
    }
    EXPECT_TRUE(contains(live({"list"}).out, "online  psyche offline  wrapper -"));
    EXPECT_EQ(live({"list", "--all", "--offline"}).exit_code, 64);
}

// Record texts come from files anyone can write: every listing escapes them as `list` does, so
// no escape sequence or line feed reaches the terminal and each row stays one line.
TEST_F(LiveCli, ListingsEscapeRecordTexts) {
    const std::string cwd = "/p/\x1b[2Jwiped\nsecond line";
    const std::string session = "s\x1b]0;title\x07\rback";
    perchtest::make_perch({.id = "alpha",
                           .state = "live",
                           .pid = "\"BUSY\"",
                           .extra = ",\"cwd\":" + nlohmann::json(cwd).dump()});
    write_file(home.home() / "status" / "alpha.json", R"({"generation":3,"session_name":)" +
                                                          nlohmann::json(session).dump() +
                                                          R"(,"last_started":"x"})");
    const struct {
        std::vector<std::string> args;
        std::string text;
    } cases[] = {
        {{"list"}, cwd},
        {{"list-psyches"}, session},
    };
    for (const auto& c : cases) {
        const auto r = live(c.args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_TRUE(r.out.ends_with(" " + base::utf8::printable(c.text) + "\n")) << r.out;
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
        EXPECT_EQ(r.out.find_first_of("\x1b\x07\r"), std::string::npos) << r.out;
    }
    // `list` shows the same record the same way.
    EXPECT_TRUE(run_zib({"list"}).out.ends_with(" " + base::utf8::printable(cwd) + "\n"));
}

TEST_F(LiveCli, ContextCommandsWorkOnTheAgentsFiles) {
    auto none = live({"psyche-download", "alpha"});
    EXPECT_EQ(none.exit_code, 0);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err, "NO-CONTEXT:alpha (no stored context)\n");

    auto amend_none = live({"amend-signoff", "alpha", "late", "note"});
    EXPECT_EQ(amend_none.exit_code, 1);
    EXPECT_EQ(amend_none.err, "NO-CONTEXT:alpha (nothing to amend — no stored context)\n");

    auto saved = live({"context-save", "alpha", "working", "on", "--all", "the", "things"});
    EXPECT_EQ(saved.exit_code, 0) << saved.err;
    const fs::path file = home.home() / "psyches" / "tracked" / "alpha.md";
    EXPECT_EQ(read_file(file), "## Status\nworking on --all the things\n");

    write_file(project / ".claude" / "alpha-commune.md", "dropped note\n");
    auto payload = live({"psyche-download", "alpha"});
    EXPECT_EQ(payload.exit_code, 0) << payload.err;
    EXPECT_TRUE(
        payload.out.starts_with("## Status\nworking on --all the things\n\n## Pending "
                                "Commune (written "))
        << payload.out;
    EXPECT_TRUE(payload.out.ends_with(")\ndropped note\n"));
    EXPECT_FALSE(fs::exists(project / ".claude" / "alpha-commune.md"));

    auto amended = live({"amend-signoff", "alpha", "post", "signoff"});
    EXPECT_EQ(amended.exit_code, 0) << amended.err;
    EXPECT_EQ(amended.out, "AMENDED:alpha\n");
    EXPECT_TRUE(read_file(file).ends_with(")\npost signoff\n"));
    EXPECT_EQ(live({"amend-signoff", "alpha"}).err, "empty amendment body\n");

    // Without an id, only a session that owns a perch may leave it out.
    auto anonymous = live({"psyche-download"});
    EXPECT_EQ(anonymous.exit_code, 1);
    EXPECT_TRUE(contains(anonymous.err, "no agent id given")) << anonymous.err;
}

// A drop file no reader can take in (here: not UTF-8, and too large) stays in the project and
// never reaches the psyche, so every place that would have folded it says so, as doctor does:
// each names the file and what to do. A drop file that can be taken in still is.
TEST_F(LiveCli, ADropFileThatCannotBeTakenInIsReportedWhereverItWouldBeFolded) {
    perchtest::make_perch(
        {.id = "t",
         .state = "live",
         .pid = "\"BUSY\"",
         .extra = ",\"cwd\":\"" + base::path_text::to_forward_slash(project) + "\""});
    const fs::path commune = project / ".claude" / "t-commune.md";
    const fs::path signoff = project / ".claude" / "t-signoff.md";
    write_file(commune, "caf\xe9 au lait\n");  // Latin-1, as an editor may save it
    write_file(signoff, std::string((1 << 20) + 1, 'x'));
    const std::string advice =
        "; rewrite it as a plain UTF-8 text file of at most 1 MiB, or "
        "remove it";
    const std::string not_utf8 = "t-commune.md cannot reach its psyche (not valid UTF-8)" + advice;
    const std::string too_large = "t-signoff.md cannot reach its psyche (larger than ";

    const auto download = live({"psyche-download", "t"});
    EXPECT_EQ(download.exit_code, 0);
    EXPECT_NE(download.err.find("psyche-download: "), std::string::npos) << download.err;
    EXPECT_NE(download.err.find(not_utf8), std::string::npos) << download.err;
    EXPECT_NE(download.err.find(too_large), std::string::npos) << download.err;

    const auto start =
        run_zib({"plugin-session-start"}, {.stdin_text = R"({"source":"startup"})",
                                           .env = {{"ZIB_SESSION_ID", std::nullopt},
                                                   {"ZIB_SKIP_RESUME", std::nullopt},
                                                   {"CLAUDE_ENV_FILE", std::nullopt}},
                                           .cwd = project});
    EXPECT_EQ(start.exit_code, 0) << start.err;
    EXPECT_NE(start.out.find("<zib-active-perch id=\"t\""), std::string::npos) << start.out;
    EXPECT_NE(start.out.find(not_utf8), std::string::npos) << start.out;
    EXPECT_NE(start.out.find(too_large), std::string::npos) << start.out;

    const auto doctor = run_zib({"doctor"});
    EXPECT_EQ(doctor.exit_code, 1);
    EXPECT_NE(doctor.out.find("PROBLEM: perch t: its drop file "), std::string::npos) << doctor.out;
    EXPECT_NE(doctor.out.find(not_utf8 + "\n"), std::string::npos) << doctor.out;
    EXPECT_NE(doctor.out.find(too_large), std::string::npos) << doctor.out;
    EXPECT_TRUE(fs::exists(commune));
    EXPECT_TRUE(fs::exists(signoff));

    // Written again as UTF-8, it is folded in, and nothing is reported any more.
    write_file(commune, "caf\xc3\xa9 au lait\n");
    fs::remove(signoff);
    const auto again = live({"psyche-download", "t"});
    EXPECT_NE(again.out.find("caf\xc3\xa9 au lait"), std::string::npos) << again.out;
    EXPECT_EQ(again.err, "");
    EXPECT_FALSE(fs::exists(commune));
    EXPECT_EQ(run_zib({"doctor"}).out.find("drop file"), std::string::npos);
}

// The history is the program's own repository, whatever git settings the caller brings, and a
// save it could not record says so.
TEST_F(LiveCli, ContextSaveRecordsItsOwnHistoryOrSaysWhyNot) {
    ZIB_SKIP_ON_WINDOWS(testsupport::kNoGitUnderWine);
    testsupport::TempDir user, other;
    const auto git_in = [](const fs::path& folder, std::vector<std::string> args) {
        args.insert(args.begin(), {"-C", folder.string()});
        const auto out = platform::spawn::run_capture({.program = "git", .args = args});
        return out ? out->std_out : std::string("(git could not be started)");
    };
    git_in(other.path(), {"init", "--quiet"});
    const auto before = testsupport::tree(other.path() / ".git");
    const auto save = [&](const std::string& words,
                          std::vector<std::pair<std::string, std::optional<std::string>>> env) {
        env.insert(env.end(), {{"HOME", user.path().string()},
                               {"XDG_CONFIG_HOME", std::nullopt},
                               {"GIT_CONFIG_GLOBAL", std::nullopt},
                               {"ZIB_SESSION_ID", std::nullopt}});
        return run_zib({"live", "context-save", "alpha", words}, {.env = env, .cwd = project});
    };
    // Another repository named by the caller's environment, and no identity configured.
    const auto r = save("first", {{"GIT_DIR", (other.path() / ".git").string()},
                                  {"GIT_INDEX_FILE", (other.path() / "index").string()}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(testsupport::tree(other.path() / ".git"), before);
    const fs::path tracked = home.home() / "psyches" / "tracked";
    const auto git = [&](std::vector<std::string> args) { return git_in(tracked, args); };
    EXPECT_EQ(git({"log", "--format=%s %an"}), "alpha g1 #1 zib\n");
    EXPECT_EQ(git({"tag", "-l"}), "alpha-gen-1\n");

    // The user's own hooks are not the history's: none of them runs, not even one that would
    // refuse the commit or never end.
    const std::vector<std::string> hooks = {"pre-commit",        "prepare-commit-msg",
                                            "commit-msg",        "post-commit",
                                            "post-index-change", "reference-transaction"};
    for (const auto& hook : hooks) {
        write_file(user.path() / "hooks" / hook,
                   "#!/bin/sh\ntouch \"$0.ran\"\necho no commits today >&2\nexit 1\n");
        fs::permissions(user.path() / "hooks" / hook, fs::perms::owner_all);
    }
    write_file(user.path() / ".gitconfig",
               "[core]\n\thooksPath = " + (user.path() / "hooks").string() + "\n");
    const auto second = save("second", {});
    EXPECT_EQ(second.exit_code, 0) << second.err;
    EXPECT_EQ(second.err, "");
    EXPECT_EQ(git({"log", "--format=%s"}), "alpha g1 #2\nalpha g1 #1\n");
    for (const auto& hook : hooks)
        EXPECT_FALSE(fs::exists(user.path() / "hooks" / (hook + ".ran"))) << hook;

    // A commit git cannot make: the file is saved, the history is not, and the command says so.
    const std::string branch = git({"symbolic-ref", "--short", "HEAD"});
    ASSERT_FALSE(branch.empty());
    write_file(
        tracked / ".git" / "refs" / "heads" / (branch.substr(0, branch.size() - 1) + ".lock"), "");
    const auto refused = save("third", {});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_TRUE(refused.out.starts_with("SAVED:alpha (")) << refused.out;
    EXPECT_TRUE(refused.err.starts_with("HISTORY-FAILED:alpha (git commit: ")) << refused.err;
    EXPECT_TRUE(contains(read_file(tracked / "alpha.md"), "third"));
}

// Nor does any other program the user's git settings name run there: an fsmonitor (which git
// asks at every look at the index) or a clean filter (from the user's attributes file) that
// never ends would hold every save up to git's time limit and then fail it.
TEST_F(LiveCli, ContextSaveRunsNoProgramTheUsersGitSettingsName) {
    ZIB_SKIP_ON_WINDOWS(testsupport::kNoGitUnderWine);
    testsupport::TempDir user;
    const fs::path hang = user.path() / "hang";
    write_file(hang, "#!/bin/sh\ntouch \"$0.ran\"\nexec sleep 600\n");
    fs::permissions(hang, fs::perms::owner_all);
    write_file(user.path() / "attributes", "* filter=hang\n");
    const fs::path global = user.path() / ".gitconfig";
    const fs::path xdg = user.path() / ".config" / "git" / "config";
    struct Case {
        const char* what;
        fs::path settings;
        std::string text;
    };
    const Case cases[] = {
        {"fsmonitor", global, "[core]\n\tfsmonitor = " + hang.string() + "\n"},
        {"clean filter", xdg,
         "[core]\n\tattributesFile = " + (user.path() / "attributes").string() +
             "\n[filter \"hang\"]\n\tclean = " + hang.string() + "\n"},
    };
    for (const Case& c : cases) {
        fs::remove(global);
        fs::remove(xdg);
        write_file(c.settings, c.text);
        for (const char* words : {"one", "two"}) {
            const auto r = run_zib({"live", "context-save", "alpha", c.what, words},
                                   {.env = {{"HOME", user.path().string()},
                                            {"XDG_CONFIG_HOME", (user.path() / ".config").string()},
                                            {"ZIB_SESSION_ID", std::nullopt}},
                                    .cwd = project});
            EXPECT_EQ(r.exit_code, 0) << c.what << ": " << r.err;
            EXPECT_EQ(r.err, "") << c.what;
        }
        EXPECT_FALSE(fs::exists(user.path() / "hang.ran")) << c.what;
    }
    const auto out = platform::spawn::run_capture(
        {.program = "git",
         .args = {"-C", (home.home() / "psyches" / "tracked").string(), "log", "--format=%s"}});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->std_out, "alpha g1 #4\nalpha g1 #3\nalpha g1 #2\nalpha g1 #1\n");
}

TEST_F(LiveCli, CommuneReadsTheNoteFromStandardInput) {
    perchtest::make_perch({.id = "alpha-psyche", .state = "psyche", .ready = false});
    auto r = live({"commune", "alpha"}, "  a note\nover two lines\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "COMMUNE:alpha-psyche (queued; the psyche is offline)\n");
    const auto queued = rows("alpha-psyche");
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_TRUE(queued[0].body.ends_with("): a note\nover two lines"));

    EXPECT_EQ(live({"commune", "alpha"}, " \n").err, "empty commune body\n");
    auto none = live({"commune", "beta"}, "x");
    EXPECT_EQ(none.exit_code, 1);
    EXPECT_EQ(none.err, "NO_PERCH:beta-psyche has no perch (start a live session first)\n");
#ifndef _WIN32  // Windows reads piped bytes that are not UTF-8 in the console's code page
    // A note no reader could take is refused, not spooled as raw bytes.
    auto raw = live({"commune", "alpha"}, "caf\xe9 note");
    EXPECT_EQ(raw.exit_code, 1);
    EXPECT_EQ(raw.err, "the commune note is not valid UTF-8\n");
    EXPECT_EQ(rows("alpha-psyche").size(), 1u);
#endif

    // An online psyche between two polls has no listener: the note is queued, not delivered.
    auto process = zib_process();
    perchtest::make_perch(
        {.id = "alpha-psyche", .state = "psyche", .pid = std::to_string(process->pid())});
    auto online = live({"commune", "alpha"}, "while it thinks");
    EXPECT_EQ(online.exit_code, 0) << online.err;
    EXPECT_EQ(online.out, "COMMUNE:alpha-psyche (queued; the psyche reads it at its next poll)\n");
    EXPECT_EQ(rows("alpha-psyche").size(), 2u);
}

TEST_F(LiveCli, PulseWaitEndsWithATrigger) {
    auto r = live({"pulse-wait", "0"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(r.out.starts_with("PULSE_TRIGGER (") && r.out.ends_with("Z)\n")) << r.out;
    EXPECT_EQ(live({"pulse-wait", "soon"}).exit_code, 64);
}

// A drop file's text survives the saves after it, in the file and in its history, and a heading
// line in it or in an amendment cuts nothing from what a resumed session is given.
TEST_F(LiveCli, ContextSaveKeepsWhatDropsAndAmendmentsBrought) {
    ZIB_SKIP_ON_WINDOWS(testsupport::kNoGitUnderWine);
    write_file(project / ".claude" / "t-commune.md",
               "## Progress\nparser fixed\n## Status\nblocked on review\n");
    ASSERT_EQ(live({"psyche-download", "t"}).exit_code, 0);
    EXPECT_FALSE(fs::exists(project / ".claude" / "t-commune.md"));
    const auto amended =
        live({"amend-signoff", "t", "late\n## Pulse Log (gen 7)\nafter the heading"});
    ASSERT_EQ(amended.exit_code, 0) << amended.err;
    for (const std::string summary : {"status one", "status two"}) {
        const auto saved = live({"context-save", "t", summary});
        ASSERT_EQ(saved.exit_code, 0) << saved.err;
    }
    const fs::path tracked = home.home() / "psyches" / "tracked";
    const std::string file = read_file(tracked / "t.md");
    EXPECT_TRUE(file.starts_with("## Status\nstatus two\n\n## Pending Commune (written ")) << file;
    EXPECT_TRUE(contains(file, "\\## Status\nblocked on review\n")) << file;
    const auto committed = platform::spawn::run_capture(
        {.program = "git", .args = {"-C", tracked.string(), "show", "HEAD:t.md"}});
    ASSERT_TRUE(committed);
    EXPECT_EQ(committed->std_out, file);

    // The session's live perch gets its stored context up to the file's own pulse log.
    perchtest::make_perch({.id = "t", .state = "live", .pid = "\"BUSY\""});
    write_file(tracked / "t.md", file + "\n## Pulse Log (gen1)\npulse one\n");
    const auto resumed =
        run_zib({"session-resume"}, {.env = {{"ZIB_SKIP_RESUME", std::nullopt}}, .cwd = project});
    EXPECT_TRUE(contains(resumed.out, "blocked on review")) << resumed.out;
    EXPECT_TRUE(contains(resumed.out, "\\## Pulse Log (gen 7)\nafter the heading</psyche-context>"))
        << resumed.out;
    EXPECT_FALSE(contains(resumed.out, "pulse one")) << resumed.out;
}

TEST_F(LiveCli, ListPsychesShowsEachPsycheWithItsWrapperAndGeneration) {
    EXPECT_EQ(live({"list-psyches"}).out, "No psyches.\n");
    perchtest::make_perch({.id = "a-psyche", .state = "psyche", .pid = "\"BUSY\""});
    write_file(home.home() / "status" / "a.json",
               R"({"generation":3,"session_name":"a-psyche-3-10-00","last_started":"x"})");
    auto wrapper = zib_process();
    write_file(pid_file("a"), std::to_string(wrapper->pid()));
    write_file(pid_file("b"), "4294967295");
    auto r = live({"list-psyches"});
    EXPECT_EQ(r.exit_code, 0);
    const std::string running = "wrapper " + std::to_string(wrapper->pid());
    const std::string gone = "wrapper 4294967295 (gone)";
    EXPECT_EQ(r.out, "a-psyche  " + running + std::string(gone.size() - running.size() + 2, ' ') +
                         "online   gen 3  a-psyche-3-10-00\n"
                         "b-psyche  wrapper 4294967295 (gone)  offline  gen -  -\n")
        << r.out;
}

TEST_F(LiveCli, ClearPsycheRemovesTheLeftoversOfADeadWrapper) {
    const fs::path psyche =
        perchtest::make_perch({.id = "alpha-psyche", .state = "psyche", .pid = "4294967295"});
    write_file(psyche / "wrapper-state.json", "{}");
    write_file(psyche / ".more-done", "");
    write_file(pid_file("alpha"), "4294967295");
    ASSERT_TRUE(state::spool::spool_message("alpha-psyche", "x", "kept", home.zibery()));

    auto r = live({"clear-psyche", "alpha"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Cleared psyche state of alpha\n");
    for (const auto* gone : {"wrapper-state.json", ".more-done", "ready"})
        EXPECT_FALSE(fs::exists(psyche / gone)) << gone;
    EXPECT_FALSE(fs::exists(pid_file("alpha")));
    EXPECT_EQ(rows("alpha-psyche").size(), 1u);

    EXPECT_EQ(live({"clear-psyche", "nobody"}).err, "No psyche named 'nobody-psyche'.\n");

    auto wrapper = zib_process();
    write_file(pid_file("alpha"), std::to_string(wrapper->pid()));
    auto busy = live({"clear-psyche", "alpha"});
    EXPECT_EQ(busy.exit_code, 1);
    EXPECT_TRUE(contains(busy.err, "is running (wrapper pid")) << busy.err;
    EXPECT_TRUE(fs::exists(pid_file("alpha")));
}

TEST_F(LiveCli, SpineRevivesADeadPsycheOnlyOnItsTouchsReport) {
    // Two online Selves; alpha's psyche should be up but nothing of it runs, gamma's was
    // stopped on purpose.
    for (const std::string self : {"alpha", "gamma"})
        perchtest::make_perch({.id = self,
                               .state = "live",
                               .pid = "\"BUSY\"",
                               .parent_pid = platform::this_process::pid()});
    perchtest::make_perch({.id = "alpha-psyche", .state = "psyche", .pid = "4294967295"});
    perchtest::make_perch({.id = "gamma-psyche", .state = "psyche", .ready = false});

    auto boot = live({"boot-spine", "sp"});
    ASSERT_EQ(boot.exit_code, 0) << boot.err;
    EXPECT_TRUE(boot.out.starts_with("Started spine sp (pid ")) << boot.out;

    // The Self hears of the revival from the spine.
    ASSERT_TRUE(eventually(
        [&] {
            for (const auto& row : rows("alpha"))
                if (row.from_id == "sp" && row.body.starts_with("PSYCHE_REVIVED: alpha-psyche "))
                    return true;
            return false;
        },
        20000));
    EXPECT_TRUE(fs::exists(pid_file("alpha")));
    EXPECT_FALSE(fs::exists(project / ".claude"));  // the spine stamps no project

    // A report from anyone but the touch perch is ignored.
    auto forged = run_zib({"send", "sp", "mallory"}, {.stdin_text = "PSYCHE_DEAD: gamma-psyche"});
    ASSERT_EQ(forged.exit_code, 0) << forged.err;
    ASSERT_TRUE(eventually(
        [&] {
            return contains(read_file(home.zibery() / ".sp.log"),
                            "ignored a dead-psyche report from 'mallory'");
        },
        20000));
    EXPECT_FALSE(fs::exists(pid_file("gamma")));
    // Nor one that only claims the touch perch in its text: an anonymous spooled message whose
    // body begins with the wire's sender line.
    ASSERT_TRUE(state::spool::spool_message(
        "sp", "", "__REPLY_TO__:sp-touch\nPSYCHE_DEAD: gamma-psyche", home.zibery()));
    ASSERT_TRUE(eventually(
        [&] {
            return contains(read_file(home.zibery() / ".sp.log"),
                            "ignored a dead-psyche report from ''");
        },
        20000));
    EXPECT_FALSE(fs::exists(pid_file("gamma")));

    auto again = live({"boot-spine", "sp"});
    EXPECT_TRUE(again.out.starts_with("Spine sp is already running")) << again.out;

    // Taking the spine's perch offline ends it and its touch loop.
    const auto spine_pid = record("sp")->pid.number();
    ASSERT_TRUE(eventually([&] { return record("sp-touch") && ready("sp-touch"); }));
    const auto touch_pid = record("sp-touch")->pid.number();
    ASSERT_TRUE(spine_pid && touch_pid);
    fs::remove(home.zibery() / "sp" / "ready");
    EXPECT_TRUE(eventually(
        [&] {
            return !platform::process::is_process_alive(*spine_pid) &&
                   !platform::process::is_process_alive(*touch_pid);
        },
        20000));
}

#ifndef _WIN32
// Sleeping and waking are read from /proc.
// Voluntary context switches of `pid`: how often it woke from a wait.
long long wake_ups(std::uint32_t pid) {
    return testsupport::proc_figures(pid, "status")["voluntary_ctxt_switches:"];
}

// True while `pid` sleeps in poll(2) (or ppoll, which some systems' poll is), waiting for
// something to happen.
bool asleep_in_poll(std::uint32_t pid) {
    const std::string call = read_file("/proc/" + std::to_string(pid) + "/syscall");
    const std::string number = call.substr(0, call.find(' '));
#ifdef SYS_poll
    if (number == std::to_string(SYS_poll)) return true;
#endif
    return number == std::to_string(SYS_ppoll);
}

// Idle, the spine and its touch loop sleep; each notices at once when the other ends.
TEST_F(LiveCli, SpineAndTouchLoopSleepAndWatchEachOther) {
    // The touch loop is started again at once, not ten seconds after its first start.
    testsupport::ScopedEnv timing("ZIB_TEST_TIMING", "touch-respawn=300");
    ASSERT_EQ(live({"boot-spine", "sq"}).exit_code, 0);
    std::optional<std::uint32_t> spine, touch;
    ASSERT_TRUE(eventually([&] {
        spine = record("sq") ? record("sq")->pid.number() : std::nullopt;
        touch = record("sq-touch") ? record("sq-touch")->pid.number() : std::nullopt;
        return spine && touch && ready("sq-touch") && asleep_in_poll(*spine) &&
               asleep_in_poll(*touch);
    }));
    const auto spine_before = wake_ups(*spine), touch_before = wake_ups(*touch);
    // The window itself: ten rounds of a loop that looked every 200 ms.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(wake_ups(*spine), spine_before) << "the spine woke";
    EXPECT_EQ(wake_ups(*touch), touch_before) << "the touch loop woke";

    // A touch loop that dies is started again.
    ::kill(static_cast<pid_t>(*touch), SIGKILL);
    EXPECT_TRUE(eventually(
        [&] {
            const auto again = record("sq-touch") ? record("sq-touch")->pid.number() : std::nullopt;
            return again && *again != *touch && platform::process::is_process_alive(*again);
        },
        20000));
    touch = record("sq-touch")->pid.number();

    // A spine that dies (its ready file left behind) takes its touch loop with it.
    ::kill(static_cast<pid_t>(*spine), SIGKILL);
    EXPECT_TRUE(eventually([&] { return !platform::process::is_process_alive(*touch); }, 20000));
}

#endif

}  // namespace
