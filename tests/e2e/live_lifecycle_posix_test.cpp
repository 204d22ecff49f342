// The processes of live agents through the built binary, with the scriptable stand-in as
// `claude`: at most one psyche wrapper per agent whatever races or crashes, hand-offs that
// happen once and survive their failures, nothing of an agent left running after `live stop`,
// and the starts that are refused.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/proc_stat.hpp"
#include "state/perch_record.hpp"
#include "state/psyche_status.hpp"
#include "state/registry.hpp"
#include "state/spool.hpp"
#include "state/zibery.hpp"
#include "support/fake_claude_env.hpp"
#include "support/live_agent_fixture.hpp"
#include "support/perch_fixture.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::BackgroundProcess;
using testsupport::contains;
using testsupport::eventually;
using testsupport::read_file;

// Counts the matches of `part` in `text`, overlaps included, because each search resumes one
// character past the last match rather than past its end. For example, "aaa" with "aa" matches at
// 0 and 1 and gives 2.
std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Splits a NUL-separated buffer such as a /proc environ or cmdline file. A trailing NUL adds no
// empty item because the loop ends once `begin` reaches the size, so "a\0b\0" gives {"a","b"}.
// Doubled NULs keep an empty item between them: "a\0\0b" gives {"a","","b"}. Empty text gives an
// empty vector.
std::vector<std::string> nul_split(const std::string& text) {
    std::vector<std::string> items;
    std::size_t begin = 0;
    while (begin < text.size()) {
        const auto end = text.find('\0', begin);
        // With no further NUL, `end` is npos, and substr with npos as the length takes the rest of
        // the text.
        items.push_back(text.substr(begin, end == std::string::npos ? end : end - begin));
        if (end == std::string::npos) break;
        begin = end + 1;
    }
    return items;
}

// The wrapper pid of a "Started …" line ("wrapper pid N,").
std::uint32_t wrapper_pid_in(const std::string& started) {
    // The 12 skipped characters are the length of "wrapper pid ". stoul reads the digits and stops
    // at the comma that follows them. A line without the phrase yields 0, which callers treat as
    // "no pid".
    const auto at = started.find("wrapper pid ");
    return at == std::string::npos
               ? 0
               : static_cast<std::uint32_t>(std::stoul(started.substr(at + 12)));
}

// Adds to the live-agent fixture a way to find processes through /proc. A process belongs to the
// test by the exact KVR_HOME entry in its environment, and counts as a wrapper or a role by the
// arguments in its command line.
class LiveLifecycle : public perchtest::LiveCliAgentTest {
  protected:
    // The base TearDown runs first, so the sweep that follows also catches whatever is still
    // running after it.
    void TearDown() override {
        LiveCliAgentTest::TearDown();
        // Whatever a failed test left running goes with it.
        for (const auto pid : processes_of_home()) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }

    // Every process but this one that was started with this test's state home and still runs:
    // the agents' wrappers, inner polls, host runs and whatever those left behind.
    std::vector<std::uint32_t> processes_of_home() const {
        // The entry must match exactly, so a process whose home path only begins with this one is
        // not taken.
        const std::string entry = "KVR_HOME=" + home.home().string();
        std::vector<std::uint32_t> found;
        std::error_code ec;
        // The error_code overloads end the scan at the first error instead of throwing. Processes
        // can vanish while /proc is being walked.
        for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            // Only all-digit entries of /proc are processes; the rest, such as "self", are
            // skipped.
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const auto pid = static_cast<std::uint32_t>(std::stoul(name));
            // Skipping its own pid keeps the TearDown sweep from killing the test. Pids that
            // process_gone already reports gone are not returned.
            if (pid == static_cast<std::uint32_t>(::getpid()) || testsupport::process_gone(pid))
                continue;
            for (const auto& item : nul_split(read_file(it->path() / "environ")))
                if (item == entry) found.push_back(pid);
        }
        return found;
    }
    // The argv of `pid` as a list, split on the NULs of /proc/<pid>/cmdline.
    std::vector<std::string> command_line(std::uint32_t pid) const {
        return nul_split(read_file("/proc/" + std::to_string(pid) + "/cmdline"));
    }
    // The running `_psyche-wrapper` processes of agent `self`.
    std::vector<std::uint32_t> wrappers(const std::string& self = "t") const {
        std::vector<std::uint32_t> found;
        for (const auto pid : processes_of_home()) {
            // Started as the program itself or through a script that runs it.
            const auto args = command_line(pid);
            // The marker is searched anywhere in argv, since a script launcher puts the
            // interpreter and script path before it.
            const auto at = std::find(args.begin(), args.end(), "_psyche-wrapper");
            if (at != args.end() && args.end() - at > 2 && at[2] == self) found.push_back(pid);
        }
        // A wrapper's child that is forked but not yet running its program still shows the
        // wrapper's command line: it is no wrapper.
        std::erase_if(found, [&](std::uint32_t pid) {
            // Drops every pid whose parent is itself a found wrapper. A pid with an unreadable
            // parent gets 0, which matches no wrapper, so it stays.
            return std::find(found.begin(), found.end(), parent_of(pid)) != found.end();
        });
        return found;
    }
    std::uint32_t parent_of(std::uint32_t pid) const {
        // Reads the parent pid from /proc/<pid>/stat, falling back to 0 when it cannot be parsed.
        return platform::proc_stat::parent(read_file("/proc/" + std::to_string(pid) + "/stat"))
            .value_or(0);
    }
    // Counts this home's processes that have `arg` as one whole argv element, not as part of an
    // element.
    std::size_t processes_running(const std::string& arg) const {
        std::size_t n = 0;
        for (const auto pid : processes_of_home()) {
            const auto args = command_line(pid);
            if (std::find(args.begin(), args.end(), arg) != args.end()) ++n;
        }
        return n;
    }
    // A newer build installed where Claude Code's plugin record says, with the given text.
    fs::path install_build(const std::string& text) {
        // The build path is installPath/bin/zib. The plugin record written below points key
        // "kvr@zunder" at that install directory with version "9.9.9", in a one-entry list.
        const fs::path build = config.path() / "install" / "bin" / "zib";
        testsupport::write_file(build, text);
        // owner_all makes the script executable so it can be run in place of the program.
        fs::permissions(build, fs::perms::owner_all);
        testsupport::write_file(config.path() / "plugins" / "installed_plugins.json",
                                json{{"version", 2},
                                     {"plugins",
                                      {{"kvr@zunder",
                                        {{{"installPath", (config.path() / "install").string()},
                                          {"version", "9.9.9"}}}}}}}
                                    .dump());
        return build;
    }
};

// Three starts race for agent t. Exactly one may print "Started", the other two must fail with
// exit 1 naming the running wrapper, and the pid file must name the one wrapper left. Two racing
// revives must then both succeed and still leave one wrapper.
TEST_F(LiveLifecycle, ConcurrentStartsRunOneWrapperAndConcurrentRevivesLeaveOne) {
    std::vector<std::unique_ptr<BackgroundProcess>> starts;
    for (int i = 0; i < 3; ++i)
        starts.push_back(std::make_unique<BackgroundProcess>(
            std::vector<std::string>{testsupport::zib_binary().string(), "live", "start", "t"},
            testsupport::RunOptions{.cwd = project}));
    int started = 0, refused = 0;
    for (auto& p : starts) {
        // wait gives back an empty optional when the process outlives the 60 s limit, and the
        // ASSERT then ends the test.
        const auto code = p->wait(60000);
        ASSERT_TRUE(code);
        const std::string out = p->rest_of_output();
        // A run counts only once for both outcome checks: exit 0 together with the "Started" text,
        // or exit 1 together with the refusal text. Any other result is in neither count and fails
        // the EXPECTs below.
        if (*code == 0 && out.starts_with("Started t (")) ++started;
        if (*code == 1 && contains(p->err(), "is already running (wrapper pid ")) ++refused;
    }
    EXPECT_EQ(started, 1);
    EXPECT_EQ(refused, 2);
    ASSERT_EQ(wrappers().size(), 1u);
    EXPECT_EQ(perchtest::pid_in(pid_file()), wrappers()[0]);

    std::vector<std::unique_ptr<BackgroundProcess>> revives;
    for (int i = 0; i < 2; ++i)
        revives.push_back(std::make_unique<BackgroundProcess>(
            std::vector<std::string>{testsupport::zib_binary().string(), "live", "revive", "t"},
            testsupport::RunOptions{.cwd = project}));
    // Both revives must succeed. Each replaces the wrapper, so the check after them is that the
    // replacements never overlap into two.
    for (auto& p : revives) EXPECT_EQ(p->wait(60000), 0) << p->err();
    ASSERT_EQ(wrappers().size(), 1u);
    EXPECT_EQ(perchtest::pid_in(pid_file()), wrappers()[0]);
}

// Each round races five starts and five revives of t against a spine's revive, then checks that
// one wrapper is left and that `live stop` leaves no process of the home.
TEST_F(LiveLifecycle, RacedStartsRevivesAndASpineReviveAlwaysLeaveOneWrapperAndStopLeavesNone) {
    const std::string zib = testsupport::zib_binary().string();
#ifdef __SANITIZE_ADDRESS__
    const int rounds = 4;  // each round is several times slower under the sanitizers
#else
    const int rounds = 20;
#endif
    // The race that matters is the spine's revive meeting racers still at work: rounds go on
    // until that happened often enough (or the rounds are run out). `make stress` runs them all.
    constexpr int kCollisions = 4;
    int collisions = 0;
    // A stress run ignores the collision target and always goes through every round.
    for (int round = 0; round < rounds && (testsupport::stress_run() || collisions < kCollisions);
         ++round) {
        SCOPED_TRACE(round);
        // A spine of its own per round: it revives an agent at most once a minute.
        const std::string spine = "sp" + std::to_string(round);
        // The spine's ready file and its "spine started" log line are both awaited before racing,
        // so the spine is serving when the racers begin.
        ASSERT_EQ(live({"boot-spine", spine}).exit_code, 0);
        ASSERT_TRUE(eventually(
            [&] {
                return fs::exists(home.zibery() / spine / "ready") &&
                       contains(read_file(home.zibery() / ("." + spine + ".log")), "spine started");
            },
            30000));
        std::vector<std::unique_ptr<BackgroundProcess>> racers;
        // The ten racers alternate start and revive, all aimed at agent t.
        for (int i = 0; i < 5; ++i)
            for (const char* verb : {"start", "revive"})
                racers.push_back(std::make_unique<BackgroundProcess>(
                    std::vector<std::string>{zib, "live", verb, "t"},
                    testsupport::RunOptions{.cwd = project}));
        // The spine revives only an agent whose Self is online: one of the racers brings it up.
        ASSERT_TRUE(eventually([&] { return fs::exists(home.zibery() / "t" / "ready"); }, 30000));
        // wait(0) only polls. A racer still running when t came up means the spine's revive will
        // meet it, which is what the round counts as a collision.
        if (std::any_of(racers.begin(), racers.end(), [](auto& p) { return !p->wait(0); }))
            ++collisions;
        // The spine receives the message "PSYCHE_DEAD: t-psyche" as if sent by its own touch
        // ("<spine>-touch"), which sets off its revive of t.
        ASSERT_EQ(send(spine, spine + "-touch", "PSYCHE_DEAD: t-psyche").exit_code, 0);
        for (auto& p : racers) ASSERT_TRUE(p->wait(120000));
        ASSERT_TRUE(eventually(
            [&] {
                const std::string spine_log = read_file(home.zibery() / ("." + spine + ".log"));
                // The wait accepts either log text, so a revive that went wrong ends the wait
                // early and the EXPECT just below reports it, instead of a 60 s timeout.
                return contains(spine_log, "revived t ") || contains(spine_log, "revive of t");
            },
            60000));
        EXPECT_TRUE(contains(read_file(home.zibery() / ("." + spine + ".log")), "revived t "));
        // Removing the ready file is how the spine is ended. The wait below lets its spine and
        // touch wrappers exit before t is counted and stopped.
        fs::remove(home.zibery() / spine / "ready");
        ASSERT_TRUE(eventually(
            [&] {
                return processes_running("_spine-wrapper") + processes_running("_touch-wrapper") ==
                       0;
            },
            30000));

        ASSERT_EQ(wrappers().size(), 1u);
        EXPECT_EQ(perchtest::pid_in(pid_file()), wrappers()[0]);
        ASSERT_EQ(live({"stop", "t"}).exit_code, 0);
        // After the stop, not even a leftover of the spine or of a racer may still carry this
        // home.
        EXPECT_EQ(processes_of_home(), std::vector<std::uint32_t>{});
    }
    RecordProperty("collisions", collisions);
}

// A fresh id wanted at once as a live agent (by start or fork) and as a spine: one command
// takes it, the other refuses and leaves nothing of its own behind.
TEST_F(LiveLifecycle, StartOrForkRacedWithBootSpineOnAFreshIdOneWinsTheOtherRefuses) {
    const std::string zib = testsupport::zib_binary().string();
#ifdef __SANITIZE_ADDRESS__
    const int rounds = 12;  // each round is several times slower under the sanitizers
#else
    const int rounds = 60;
#endif
    // Each side wins some rounds when the two truly race: once both have won often enough the
    // rounds end (or when they are run out). `make stress` runs them all.
    constexpr int kWinsEach = 5;
    // The tracked psyche "src.md" is the source that the fork rounds copy into "<id>.md".
    testsupport::write_file(home.home() / "psyches" / "tracked" / "src.md", "source context\n");
    const testsupport::RunOptions opts{.cwd = project};
    int agents = 0, spines = 0;
    // A stress run ignores the win targets and always goes through every round.
    for (int round = 0;
         round < rounds && (testsupport::stress_run() || agents < kWinsEach || spines < kWinsEach);
         ++round) {
        SCOPED_TRACE(round);
        const std::string id = "x" + std::to_string(round);
        // Odd rounds fork and even ones start: round 1 runs `fork src x1`, round 0 runs `start
        // x0`.
        const bool fork = round % 2 == 1;
        const std::vector<std::string> agent_args =
            fork ? std::vector<std::string>{zib, "live", "fork", "src", id}
                 : std::vector<std::string>{zib, "live", "start", id};
        BackgroundProcess agent(agent_args, opts);
        BackgroundProcess spine({zib, "live", "boot-spine", id}, opts);
        // Both are awaited before the perch record is read, so the record shows the winner's final
        // state.
        const auto agent_code = agent.wait(120000), spine_code = spine.wait(120000);
        ASSERT_TRUE(agent_code && spine_code);
        const std::string agent_err = agent.err(), spine_err = spine.err();
        const auto record = state::perch_record::read_info(home.zibery() / id / "info.json");
        const fs::path forked = home.home() / "psyches" / "tracked" / (id + ".md");
        // The agent command's exit code alone decides who won. The spine's code and the record are
        // then checked to match it.
        if (*agent_code == 0) {
            ++agents;
            EXPECT_EQ(*spine_code, 1);
            EXPECT_EQ(spine_err, "perch '" + id + "' belongs to a live, not to a spine\n");
            EXPECT_TRUE(record && record->state == state::perch_record::PerchState::Live);
            EXPECT_EQ(wrappers(id).size(), 1u);
        } else {
            ++spines;
            EXPECT_EQ(*spine_code, 0) << spine_err;
            // A losing fork reports a collision on the id. A losing start names the spine that
            // owns the perch.
            EXPECT_EQ(agent_err,
                      fork ? "COLLISION:" + id + " already has a perch (use a different new_id)\n"
                           : "perch '" + id + "' belongs to a spine, not to a live agent's Self\n");
            EXPECT_TRUE(record && record->state == state::perch_record::PerchState::Spine);
            EXPECT_TRUE(wrappers(id).empty());
            // A losing agent leaves neither a psyche perch "<id>-psyche" nor a forked psyche file.
            EXPECT_FALSE(fs::exists(home.zibery() / (id + "-psyche")));
            EXPECT_FALSE(fs::exists(forked));
        }
        // Whatever came up goes: the agent by its stop, the spine once it is up by its ready
        // file.
        if (*agent_code == 0) {
            EXPECT_EQ(live({"stop", id}).exit_code, 0);
        }
        if (*spine_code == 0) {
            const fs::path spine_log = home.zibery() / ("." + id + ".log");
            ASSERT_TRUE(
                eventually([&] { return contains(read_file(spine_log), "spine started"); }, 30000));
            fs::remove(home.zibery() / id / "ready");
        }
        // Every process of this home must be gone before the next round, so that one round's
        // leftovers cannot count in another round's wrappers(id).
        ASSERT_TRUE(eventually([&] { return processes_of_home().empty(); }, 30000));
        // Stops at the first failing round, since later rounds would start from a broken state.
        if (HasFailure()) break;
    }
    // How the rounds fell, for the record.
    RecordProperty("agents", agents);
    RecordProperty("spines", spines);
}

TEST_F(LiveLifecycle, WrapperKilledMidHandOffLeavesItsSuccessorTrackedAndStoppable) {
    // Each scripted claude call answers with the result "ok".
    claude.script(R"({"default":{"result":"ok"}})");
    // A successor that comes up only once its predecessor is dead.
    const fs::path gate = tmp.path() / "gate";
    // The installed build is a shell script that loops until the gate file exists and then execs
    // the real binary with the same arguments. While blocked, its command line already shows the
    // wrapper's arguments, so wrappers() counts two.
    install_build("#!/bin/sh\nwhile [ ! -e '" + gate.string() + "' ]; do sleep 0.05; done\nexec '" +
                  testsupport::zib_binary().string() + "' \"$@\"\n");
    ASSERT_EQ(live({"start", "t"}).exit_code, 0);
    const auto first = perchtest::pid_in(pid_file());
    ASSERT_TRUE(eventually([&] { return wrappers().size() == 2; }, 30000)) << log();
    ::kill(static_cast<pid_t>(first), SIGKILL);
    ASSERT_TRUE(eventually([&] { return testsupport::process_gone(first); }, 30000));
    testsupport::write_file(gate, "");

    // Passes only when the one remaining wrapper is not the killed one and the pid file names it,
    // which shows the successor claimed the agent on its own.
    ASSERT_TRUE(eventually(
        [&] {
            const auto running = wrappers();
            return running.size() == 1 && running[0] != first &&
                   perchtest::pid_in(pid_file()) == running[0];
        },
        30000))
        << log();
    const auto successor = wrappers()[0];
    const auto listed = live({"list"});
    // The listing must name the successor's pid and show no stale "(gone)" entry.
    EXPECT_TRUE(contains(listed.out, "wrapper " + std::to_string(successor) + " ")) << listed.out;
    EXPECT_FALSE(contains(listed.out, "(gone)")) << listed.out;

    ASSERT_EQ(live({"stop", "t"}).out, "Stopped t (wrapper ended)\n");
    EXPECT_EQ(processes_of_home(), std::vector<std::uint32_t>{});
    // Nobody takes a message sent after the stop.
    ASSERT_EQ(send("t-psyche", "alice", "after the stop").exit_code, 0);
    ASSERT_EQ(rows("t-psyche").size(), 1u);
    EXPECT_EQ(processes_of_home(), std::vector<std::uint32_t>{});
}

TEST_F(LiveLifecycle, LauncherScriptAsTheInstalledBuildIsHandedOverToOnce) {
    claude.script(
        R"({"rules":[{"match":"QQPING","steps":[{"result":"<zib:reply>pong</zib:reply>"}]}]})");
    // The installed build is a script that execs the real binary at once, so the successor comes
    // up immediately.
    install_build("#!/bin/sh\nexec '" + testsupport::zib_binary().string() + "' \"$@\"\n");
    const auto started = live({"start", "t"});
    ASSERT_EQ(started.exit_code, 0);
    // From what start printed: by the time the test could read the pid file, the wrapper may
    // already have handed over and the file name its successor.
    const auto first = wrapper_pid_in(started.out);
    ASSERT_NE(first, 0u) << started.out;
    // This log line shows the successor took over the state left in wrapper-state.json instead of
    // starting a new session.
    ASSERT_TRUE(wait_log("HANDOFF: skipping init_session, rehydrated from wrapper-state.json"))
        << log();
    ASSERT_TRUE(eventually([&] { return testsupport::process_gone(first); }, 30000)) << log();

    // The successor polls and answers instead of handing over again.
    ASSERT_EQ(send("t-psyche", "alice", "QQPING").exit_code, 0);
    ASSERT_TRUE(eventually([&] { return rows("alice").size() == 1; }, 30000)) << log();
    EXPECT_EQ(rows("alice")[0].body, "pong");
    // Exactly one "new target=" line means the successor, itself running from the same installed
    // build, did not hand over again.
    EXPECT_EQ(count(log(), "HANDOFF wrapper: new target="), 1u) << log();
    ASSERT_EQ(wrappers().size(), 1u);
    EXPECT_EQ(perchtest::pid_in(pid_file()), wrappers()[0]);
}

TEST_F(LiveLifecycle, HandOffWhoseSuccessorDoesNotComeUpLeavesTheWrapperServing) {
    // Two ways a successor fails: an interpreter that does not exist, so the script cannot be run,
    // and a script that exits with 3 at once.
    const struct {
        const char* name;
        std::string build;
    } cases[] = {
        {"cannot start", "#!/nonexistent/interpreter\n"},
        {"ends at once", "#!/bin/sh\nexit 3\n"},
    };
    claude.script(
        R"({"rules":[{"match":"QQPING","steps":[{"result":"<zib:reply>pong</zib:reply>"}]}]})");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        install_build(c.build);
        ASSERT_EQ(live({"start", "t"}).exit_code, 0);
        const auto wrapper = perchtest::pid_in(pid_file());
        // The wrapper logs that the spawn failed and keeps serving as the agent's wrapper.
        ASSERT_TRUE(wait_log("HANDOFF wrapper: spawn failed, continuing as self")) << log();
        ASSERT_EQ(send("t-psyche", "alice", "QQPING").exit_code, 0);
        ASSERT_TRUE(eventually([&] { return rows("alice").size() == 1; }, 30000)) << log();
        EXPECT_EQ(rows("alice")[0].body, "pong");

        // Still the agent's wrapper, online; one attempt per iteration, none from its poll. A
        // successor that failed may take a moment to be gone.
        EXPECT_TRUE(
            eventually([&] { return wrappers() == std::vector<std::uint32_t>{wrapper}; }, 10000));
        EXPECT_EQ(perchtest::pid_in(pid_file()), wrapper);
        EXPECT_TRUE(fs::exists(home.zibery() / "t-psyche" / "ready"));
        const std::string text = log();
        // At most one hand-off attempt per poll iteration: failing attempts repeat only with the
        // iteration, not within a poll.
        EXPECT_LE(count(text, "HANDOFF wrapper: new target="), count(text, "poll iteration "));
        EXPECT_FALSE(contains(text, "HANDOFF_DEFER")) << text;
        ASSERT_EQ(live({"stop", "t"}).exit_code, 0);
        // Each case starts from an empty wrapper.log, so the count and "HANDOFF_DEFER" checks see
        // only that case's lines.
        fs::remove(home.zibery() / "t-psyche" / "wrapper.log");
        claude.script(
            R"({"rules":[{"match":"QQPING","steps":[{"result":"<zib:reply>pong</zib:reply>"}]}]})");
        (void)state::spool::take_rows("alice", home.zibery(), state::spool::Rows::All,
                                      std::nullopt);
    }
}

TEST_F(LiveLifecycle, KilledWrapperTakesItsTurnWithItAndStopEndsWhatTheTurnLeft) {
    const fs::path busy = tmp.path() / "busy";
    const fs::path left = tmp.path() / "left";
    // The QQSLOW turn writes a child's pid to `left`, touches `busy` and then waits for 600000 ms,
    // so it is still running whenever the test acts on it.
    claude.script(R"({"rules":[{"match":"QQSLOW","steps":[{"child_pid_file":")" + left.string() +
                  R"(","touch":")" + busy.string() + R"(","delay_ms":600000}]}]})");
    ASSERT_EQ(live({"start", "t"}).exit_code, 0);
    const auto wrapper = perchtest::pid_in(pid_file());
    ASSERT_EQ(send("t-psyche", "alice", "QQSLOW").exit_code, 0);
    ASSERT_TRUE(eventually([&] { return fs::exists(busy) && perchtest::pid_in(left) != 0; }, 30000))
        << log();
    const auto turn = claude.calls().back()["pid"].get<std::uint32_t>();

    ::kill(static_cast<pid_t>(wrapper), SIGKILL);
    // The turn does not outlive its wrapper.
    EXPECT_TRUE(eventually([&] { return testsupport::process_gone(turn); }, 10000));

    // The stop must still succeed with the wrapper gone, and it also ends the child the turn left.
    const auto stopped = live({"stop", "t"});
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    EXPECT_TRUE(testsupport::process_gone(perchtest::pid_in(left)));
    EXPECT_EQ(processes_of_home(), std::vector<std::uint32_t>{});
}

TEST_F(LiveLifecycle, AnswerComesWhenClaudeEndsThoughItLeftAChildHoldingItsOutput) {
    // With a 600 s limit, an answer that arrives within the 30 s wait shows the wrapper did not
    // wait for the timeout while the child kept the output open.
    testsupport::ScopedEnv limit{"ZIB_CLAUDE_TIMEOUT_SECS", "600"};
    const fs::path left = tmp.path() / "left";
    // The QQBG turn leaves a child whose pid goes into `left`, then replies "bg done" and ends.
    claude.script(R"({"rules":[{"match":"QQBG","steps":[{"child_pid_file":")" + left.string() +
                  R"(","result":"<zib:reply>bg done</zib:reply>"}]}]})");
    ASSERT_EQ(live({"start", "t"}).exit_code, 0);
    ASSERT_EQ(send("t-psyche", "alice", "QQBG").exit_code, 0);
    ASSERT_TRUE(eventually([&] { return rows("alice").size() == 1; }, 30000)) << log();
    EXPECT_EQ(rows("alice")[0].body, "bg done");
    EXPECT_TRUE(
        eventually([&] { return testsupport::process_gone(perchtest::pid_in(left)); }, 10000));
    EXPECT_FALSE(contains(log(), "timed out")) << log();
}

TEST_F(LiveLifecycle, StopEndsWhatFinishedTurnsLeftAndARunningSummariser) {
    // Both ids serve only as session ids; kPrior names the transcript file written below.
    constexpr char kSession[] = "0f8e2c1a-1111-4222-8333-444455556666";
    constexpr char kPrior[] = "9a8b7c6d-1111-4222-8333-444455556666";
    self_perch("t", kSession);
    // A one-line user transcript of the prior session goes where the project's sessions are kept,
    // under the encoded project path.
    testsupport::write_file(config.path() / "projects" /
                                state::zibery::encode_project_path(project) /
                                (std::string(kPrior) + ".jsonl"),
                            json{{"type", "user"},
                                 {"timestamp", "2030-01-01T00:00:00Z"},
                                 {"message", {{"role", "user"}, {"content", "fix the parser"}}}}
                                    .dump() +
                                "\n");
    const fs::path left = tmp.path() / "left";
    const fs::path summarising = tmp.path() / "summarising";
    // A call matching "haiku" touches `summarising` and waits for a file that is never created, so
    // it stays running. QQBG leaves a detached child and replies "done".
    claude.script(R"({"rules":[
        {"match":"haiku","steps":[{"touch":")" +
                  summarising.string() + R"(","wait_for":")" + (tmp.path() / "never").string() +
                  R"(","result":"<zib:brief>late</zib:brief>"}]},
        {"match":"QQBG","steps":[{"detached_child_pid_file":")" +
                  left.string() + R"(","result":"<zib:reply>done</zib:reply>"}]}]})");
    ASSERT_EQ(live({"start", "t"}).exit_code, 0);

    ASSERT_EQ(send("t-psyche", "alice", "QQBG").exit_code, 0);
    ASSERT_TRUE(eventually([&] { return rows("alice").size() == 1; }, 30000)) << log();
    ASSERT_NE(perchtest::pid_in(left), 0u);
    EXPECT_FALSE(testsupport::process_gone(
        perchtest::pid_in(left)));  // it left the turn's group: only the agent's stop ends it
    // Sent from t itself, this asks for the prior session to be summarised and forwarded to the
    // Self, which starts the blocked summariser.
    ASSERT_EQ(send("t-psyche", "t",
                   std::string("FIRE_ECHO_COMMUNE_NOW prior_session=") + kPrior +
                       " forward_to_self=true source=clear")
                  .exit_code,
              0);
    ASSERT_TRUE(eventually([&] { return fs::exists(summarising); }, 30000)) << log();

    ASSERT_EQ(live({"stop", "t"}).exit_code, 0);
    EXPECT_TRUE(testsupport::process_gone(perchtest::pid_in(left)));
    EXPECT_EQ(processes_of_home(), std::vector<std::uint32_t>{});
    // Because the stop ended the summariser, no "echo_commune" row reaches the psyche and no
    // "late" brief reaches the Self.
    for (const auto& row : rows("t-psyche"))
        EXPECT_FALSE(contains(row.body, "echo_commune")) << row.body;
    for (const auto& row : rows("t")) EXPECT_FALSE(contains(row.body, "late")) << row.body;
}

TEST_F(LiveLifecycle, StopAllLeavesNothingOfSeveralAgentsBehind) {
    // Builds one QQSLOWa and one QQSLOWb rule, comma-separated, each with its own left-, busy-
    // files and a 600000 ms delay.
    std::string rules;
    for (const std::string id : {"a", "b"})
        rules += std::string(rules.empty() ? "" : ",") + R"({"match":"QQSLOW)" + id +
                 R"(","steps":[{"child_pid_file":")" + (tmp.path() / ("left-" + id)).string() +
                 R"(","touch":")" + (tmp.path() / ("busy-" + id)).string() +
                 R"(","delay_ms":600000}]})";
    claude.script(R"({"rules":[)" + rules + "]}");
    for (const std::string id : {"a", "b"}) {
        ASSERT_EQ(live({"start", id}).exit_code, 0);
        ASSERT_EQ(send(id + "-psyche", "alice", "QQSLOW" + id).exit_code, 0);
        ASSERT_TRUE(eventually([&] { return fs::exists(tmp.path() / ("busy-" + id)); }, 30000))
            << log(id);
    }
    // b's wrapper died mid-turn and left what it had started.
    ::kill(static_cast<pid_t>(perchtest::pid_in(pid_file("b"))), SIGKILL);

    // The output lists both agents in order: a's wrapper is ended by the stop, b's was already
    // killed, and b's leftovers must still go.
    const auto stopped = live({"stop", "--all"});
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    EXPECT_EQ(stopped.out, "Stopped a (wrapper ended)\nStopped b (no wrapper was running)\n");
    EXPECT_EQ(processes_of_home(), std::vector<std::uint32_t>{});
}

TEST_F(LiveLifecycle, SpineRestartsItsTouchAndRevivesAfterTheProgramWasReplacedInPlace) {
    // Sets the spine's touch-respawn timing for this test through ZIB_TEST_TIMING.
    testsupport::ScopedEnv timing("ZIB_TEST_TIMING", "touch-respawn=300");
    // Agent and spine are started from a copy of the binary, so the test can replace that file
    // while they run.
    const fs::path installed = tmp.path() / "bin" / "zib";
    fs::create_directories(installed.parent_path());
    fs::copy_file(testsupport::zib_binary(), installed);
    const auto run_installed = [&](std::vector<std::string> args) {
        args.insert(args.begin(), installed.string());
        return testsupport::run(args, {.cwd = project});
    };
    self_perch("t");
    ASSERT_EQ(run_installed({"live", "start", "t"}).exit_code, 0);
    ASSERT_EQ(run_installed({"live", "boot-spine", "sp"}).exit_code, 0);
    const fs::path spine_log = home.zibery() / ".sp.log";
    ASSERT_TRUE(
        eventually([&] { return contains(read_file(spine_log), "touch started pid="); }, 30000));

    // An upgrade in place: the new file takes the old one's name.
    fs::copy_file(testsupport::zib_binary(), installed.string() + ".new");
    // The rename swaps in a new file under the same name. Processes already running keep the old
    // file, and any later start uses the new one.
    fs::rename(installed.string() + ".new", installed);
    // The spine logs the touch's start before the touch has written its record.
    std::optional<std::uint32_t> touch_pid;
    ASSERT_TRUE(eventually(
        [&] {
            const auto touch =
                state::perch_record::read_info(home.zibery() / "sp-touch" / "info.json");
            // A record without a pid number is skipped until the touch has filled it in.
            if (touch && touch->pid.number()) touch_pid = touch->pid.number();
            return touch_pid.has_value();
        },
        30000));
    ::kill(static_cast<pid_t>(*touch_pid), SIGKILL);
    // A second "touch started" line shows the spine restarted the killed touch, now from the
    // replaced program. The next check requires that no "FAILED" was logged.
    ASSERT_TRUE(
        eventually([&] { return count(read_file(spine_log), "touch started pid=") == 2; }, 30000))
        << read_file(spine_log);
    EXPECT_FALSE(contains(read_file(spine_log), "FAILED")) << read_file(spine_log);

    // The spine receives "PSYCHE_DEAD: t-psyche" as if sent by its touch, which makes it revive t.
    ASSERT_EQ(send("sp", "sp-touch", "PSYCHE_DEAD: t-psyche").exit_code, 0);
    ASSERT_TRUE(eventually([&] { return contains(read_file(spine_log), "revive"); }, 30000));
    EXPECT_TRUE(contains(read_file(spine_log), "revived t ")) << read_file(spine_log);
    // Removing the ready file ends the spine.
    fs::remove(home.zibery() / "sp" / "ready");
}

TEST_F(LiveLifecycle, QuickRestartsAndColdSuccessorsEachClaimAGenerationOfTheirOwn) {
    // A revive right after a start must take generation 2, not reuse generation 1, and each
    // session id carries its generation.
    const auto started = live({"start", "rv"});
    const auto revived = live({"revive", "rv"});
    ASSERT_EQ(started.exit_code, 0) << started.err;
    ASSERT_EQ(revived.exit_code, 0) << revived.err;
    EXPECT_TRUE(contains(started.out, ", gen 1, session rv-psyche-1-")) << started.out;
    EXPECT_TRUE(contains(revived.out, ", gen 2, session rv-psyche-2-")) << revived.out;
    ASSERT_EQ(live({"stop", "rv"}).exit_code, 0);

    // A successor that finds no usable session in the hand-off file starts cold, with a new
    // generation and a fresh session, whatever the file held.
    const fs::path state_file = home.zibery() / "rv-psyche" / "wrapper-state.json";
    // Each case runs a hand-off successor against a different state file. All must start a fresh
    // session with the next generation: 3, then 4, then 5.
    const struct {
        const char* name;
        std::optional<std::string> file;
    } cases[] = {
        {"no file", std::nullopt},
        {"an option for an id",
         R"({"session_uuid":"--dangerously-skip-permissions","gen":2,"last_fresh_launch_epoch":1})"},
        {"no id", R"({"session_uuid":"","gen":2,"last_fresh_launch_epoch":1})"},
    };
    std::uint32_t gen = 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        self_perch("rv");
        // The Self and psyche perches are set up again for each case, with the psyche's pid
        // "BUSY".
        perchtest::make_perch({.id = "rv-psyche", .state = "psyche", .pid = "\"BUSY\""});
        if (c.file) testsupport::write_file(state_file, *c.file);
        fs::remove(home.zibery() / "rv-psyche" / "wrapper.log");
        const std::size_t calls_before = claude.calls().size();
        // The successor is launched directly as a hand-off, with KVR_WRAPPER_HANDOFF set to 1.
        BackgroundProcess successor({testsupport::zib_binary().string(), "_psyche-wrapper", "--",
                                     "rv", "1200", "2", "rv-psyche-2-00-00"},
                                    {.env = {{"KVR_WRAPPER_HANDOFF", "1"}}, .cwd = project});
        ++gen;
        ASSERT_TRUE(wait_log("[PSYCHE] fresh session ", "rv")) << log("rv");
        EXPECT_TRUE(contains(log("rv"), " gen=" + std::to_string(gen) + " exit=")) << log("rv");
        const auto calls = claude.calls();
        ASSERT_GT(calls.size(), calls_before);
        // The first new claude call passing "--session-id" shows a fresh session, not a resumed
        // one.
        EXPECT_EQ(calls[calls_before]["args"][1], "--session-id");
        const auto status = state::psyche_status::read_psyche_status("rv");
        ASSERT_TRUE(status);
        EXPECT_EQ(status->generation, gen);
        ASSERT_EQ(live({"stop", "rv"}).exit_code, 0);
        // Stopping rv must also end this directly launched successor.
        EXPECT_TRUE(successor.wait(10000));
    }
}

TEST_F(LiveLifecycle, ClearPsycheEndsWhatACrashedWrapperLeftAndItsRegistration) {
    ASSERT_EQ(live({"start", "t"}).exit_code, 0);
    ASSERT_TRUE(wait_log("poll iteration 1 starting")) << log();
    // Waits until some process has "t-psyche" as an argument before killing the wrapper, so there
    // is something it left behind.
    ASSERT_TRUE(eventually([&] { return processes_running("t-psyche") >= 1; }, 30000));
    ::kill(static_cast<pid_t>(perchtest::pid_in(pid_file())), SIGKILL);

    const auto cleared = live({"clear-psyche", "t"});
    EXPECT_EQ(cleared.exit_code, 0) << cleared.err;
    EXPECT_EQ(processes_running("t-psyche"), 0u);
    // Besides ending those processes, clear-psyche must remove t-psyche's registered address.
    EXPECT_FALSE(state::registry::lookup_address("t-psyche", home.zibery()));
}

TEST_F(LiveLifecycle, SignoffTakesThePidFileWithTheWrapper) {
    ASSERT_EQ(live({"start", "t"}).exit_code, 0);
    const auto wrapper = perchtest::pid_in(pid_file());
    ASSERT_TRUE(wait_log("poll iteration 1 starting")) << log();
    ASSERT_EQ(live({"signoff", "t"}).exit_code, 0);
    ASSERT_TRUE(eventually([&] { return testsupport::process_gone(wrapper); }, 30000)) << log();
    // The pid file goes with the wrapper, so no stale entry is listed afterwards.
    EXPECT_FALSE(fs::exists(pid_file()));
    EXPECT_FALSE(contains(live({"list", "--all"}).out, "(gone)"));
}

TEST_F(LiveLifecycle, TurnThatFailedDeliversNoMarkers) {
    // The QQFAIL turn prints a reply and a notify marker but exits with 1.
    claude.script(R"({"rules":[{"match":"QQFAIL","steps":[{"exit":1,
        "result":"<zib:reply>half an answer</zib:reply><zib:notify>nothing</zib:notify>"}]}]})");
    ASSERT_EQ(live({"start", "t"}).exit_code, 0);
    ASSERT_EQ(send("t-psyche", "alice", "QQFAIL").exit_code, 0);
    ASSERT_TRUE(wait_log("[PSYCHE] claude turn exit=1")) << log();
    // Waiting for the next iteration makes sure the failed turn has been fully handled before the
    // rows are checked.
    ASSERT_TRUE(wait_log("poll iteration 2 starting")) << log();
    EXPECT_TRUE(rows("alice").empty());
    EXPECT_TRUE(rows("t").empty());
}

TEST_F(LiveLifecycle, PerchesOfAnotherRoleAreNeverTakenOver) {
    // Sets up perches of other roles: t-psyche as a psyche, x and x-psyche as listeners, all with
    // the pid "BUSY".
    self_perch("t");
    perchtest::make_perch({.id = "t-psyche", .state = "psyche", .pid = "\"BUSY\""});
    perchtest::make_perch({.id = "x", .state = "listener", .pid = "\"BUSY\""});
    perchtest::make_perch({.id = "x-psyche", .state = "listener", .pid = "\"BUSY\""});
    const auto records_before = [&] {
        std::string all;
        for (const char* id : {"t", "t-psyche", "x", "x-psyche"})
            all += read_file(home.zibery() / id / "info.json");
        return all;
    }();
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"start", "t-psyche"},
         "perch 't-psyche' belongs to a psyche, not to a live agent's Self\n"},
        {{"revive", "t-psyche"},
         "perch 't-psyche' belongs to a psyche, not to a live agent's Self\n"},
        {{"start", "x"}, "perch 'x-psyche' belongs to a listener, not to the psyche of x\n"},
        {{"boot-spine", "t"}, "perch 't' belongs to a live, not to a spine\n"},
        {{"boot-spine", "t-psyche"}, "perch 't-psyche' belongs to a psyche, not to a spine\n"},
        {{"boot-spine", "x"}, "perch 'x' belongs to a listener, not to a spine\n"},
    };
    for (const auto& c : cases) {
        const auto r = live(c.args);
        EXPECT_EQ(r.exit_code, 1) << c.args[1];
        EXPECT_EQ(r.err, c.err);
    }
    std::string after;
    for (const char* id : {"t", "t-psyche", "x", "x-psyche"})
        after += read_file(home.zibery() / id / "info.json");
    // Every record must stay byte for byte as it was, and no process may have been started.
    EXPECT_EQ(after, records_before);
    EXPECT_EQ(processes_of_home(), std::vector<std::uint32_t>{});
}

TEST_F(LiveLifecycle, PeriodsUnderAMinuteAreRefused) {
    // Both 0 and 59 lie below the 60-second minimum, and each verb must reject them.
    for (const std::string period : {"0", "59"}) {
        for (const auto& args :
             std::vector<std::vector<std::string>>{{"start", "t", "--period", period},
                                                   {"revive", "t", "--period", period},
                                                   {"fork", "src", "dst", "--period", period}}) {
            const auto r = live(args);
            EXPECT_EQ(r.exit_code, 1) << args[0] << " " << period;
            EXPECT_TRUE(
                contains(r.err, "--period must be at least 60 seconds (got " + period + ")"))
                << r.err;
        }
    }
    // A refused period creates no perch for t and no .claude directory in the project.
    EXPECT_FALSE(fs::exists(home.zibery() / "t"));
    EXPECT_FALSE(fs::exists(project / ".claude"));
    EXPECT_EQ(processes_of_home(), std::vector<std::uint32_t>{});
}

}  // namespace
