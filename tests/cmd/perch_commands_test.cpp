/*
 * Tests the perch subcommands (list, stop, list-working, whoami and doctor) against perch folders
 * built in a temporary home by make_perch and make_perch_raw. capture runs a handler with stdout
 * and stderr redirected and returns its status and both texts; lines and ids_of cut that output
 * into rows and leading ids. Liveness comes from pids: this test process's own pid stands for a
 * running perch, and a Sleeper child for one that may be signalled. A record without a live
 * process, or a folder without a ready file, stands for an offline perch.
 */
#include "cmd/perch_commands.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "platform/process.hpp"
#include "platform/this_process.hpp"
#include "state/db.hpp"
#include "state/registry.hpp"
#include "state/repo_history.hpp"
#include "state/zibery.hpp"
#include "support/perch_fixture.hpp"
#include "support/sleeper.hpp"
#include "support/wine.hpp"

namespace fs = std::filesystem;
using perchtest::make_perch;
using perchtest::make_perch_raw;
using perchtest::PerchSpec;
using perchtest::present;
using testsupport::read_file;
using testsupport::Sleeper;
using testsupport::write_file;

using testsupport::ScopedCwd;

namespace {

struct Output {
    // Starts at -1 so a handler that never ran is told apart from one that returned 0.
    int status = -1;
    std::string out;
    std::string err;
};

template <typename F>
Output capture(F handler) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Output o;
    o.status = handler();
    // Flushes C stdio buffers before the captured text is fetched, so output still buffered is not
    // lost.
    std::fflush(stdout);
    std::fflush(stderr);
    o.out = testing::internal::GetCapturedStdout();
    o.err = testing::internal::GetCapturedStderr();
    return o;
}

// Splits on '\n'; text ending in a newline gives no trailing empty row.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The first word of every line: the perch ids listed.
std::vector<std::string> ids_of(const std::string& text) {
    std::vector<std::string> ids;
    // When a line has no space, find returns npos and substr keeps the whole line.
    for (const auto& line : lines(text)) ids.push_back(line.substr(0, line.find(' ')));
    return ids;
}

// This test process is alive for the whole test, so a record naming this pid reads as running.
const std::string kMe = std::to_string(platform::this_process::pid());

// online: pid alive; busy: text pid; dead: ready but no process; asleep: no ready file.
void make_mixed_perches() {
    make_perch({.id = "online", .state = "live", .pid = kMe, .extra = R"(,"cwd":"/repo/online")"});
    make_perch({.id = "busy", .state = "listener", .pid = "\"BUSY\"", .started = "whenever"});
    make_perch({.id = "dead", .state = "working"});
    make_perch({.id = "asleep", .state = "psyche", .pid = kMe, .ready = false});
    // A cut-off record and a folder with no record: neither is ever listed or stopped.
    make_perch_raw("malformed", "{\"zib_id\":");
    fs::create_directories(state::zibery::perch_dir("norecord"));
}

// Writes a registry row directly so any pid can be recorded, including one that names no process.
// An ASSERT failure returns from this helper only, not from the calling test.
void insert_registry_row(const std::string& id, std::int64_t pid) {
    auto conn = state::registry::open_registry(state::zibery::zibery_dir());
    ASSERT_TRUE(conn);
    auto stmt = state::db::Statement::prepare(
        *conn, "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->bind_text(1, id));
    ASSERT_TRUE(stmt->bind_text(2, "127.0.0.1:1"));
    ASSERT_TRUE(stmt->bind_int64(3, pid));
    ASSERT_TRUE(stmt->bind_text(4, "x"));
    ASSERT_TRUE(stmt->run());
}

}  // namespace

TEST(PerchList, ModesSelectOnlineAndOfflinePerches) {
    testsupport::TempHome home;
    make_mixed_perches();
    struct Case {
        bool all, offline;
        std::vector<std::string> ids;
    };
    // Without all, only online perches are listed; busy counts as online. With offline, the all
    // flag changes nothing. Rows come out sorted by id.
    const Case cases[] = {
        {false, false, {"busy", "online"}},
        {true, false, {"asleep", "busy", "dead", "online"}},
        {false, true, {"asleep", "dead"}},
        {true, true, {"asleep", "dead"}},
    };
    for (const auto& c : cases) {
        const auto o = capture([&] { return cmd::perch::run_list(c.all, c.offline, false); });
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(ids_of(o.out), c.ids) << c.all << c.offline << "\n" << o.out;
    }
}

TEST(PerchList, OneAlignedLinePerPerch) {
    testsupport::TempHome home;
    make_mixed_perches();
    const auto o = capture([] { return cmd::perch::run_list(true, false, false); });
    const auto rows = lines(o.out);
    ASSERT_EQ(rows.size(), 4u) << o.out;
    // Columns line up: the state column starts at the same offset everywhere.
    for (const auto& row : rows) EXPECT_EQ(row.find_first_not_of(' ', 6), 8u) << row;
    const auto row_of = [&](const std::string& id) {
        for (const auto& row : rows)
            if (row.starts_with(id + " ")) return row;
        return std::string();
    };
    EXPECT_NE(row_of("online").find(" live "), std::string::npos);
    EXPECT_NE(row_of("online").find(" online "), std::string::npos);
    EXPECT_TRUE(row_of("online").ends_with(" /repo/online"));
    EXPECT_NE(row_of("online").find(" ago "), std::string::npos);
    EXPECT_NE(row_of("busy").find(" online "), std::string::npos);
    EXPECT_NE(row_of("dead").find(" offline "), std::string::npos);
    EXPECT_NE(row_of("asleep").find(" psyche "), std::string::npos);
    // An unreadable start time shows as "-", and so does a missing working folder.
    EXPECT_EQ(row_of("busy").find("ago"), std::string::npos);
    EXPECT_TRUE(row_of("busy").ends_with(" -"));
}

TEST(PerchList, SaysSoWhenNothingMatches) {
    testsupport::TempHome home;
    EXPECT_EQ(capture([] { return cmd::perch::run_list(false, false, false); }).out,
              "No online perches.\n");
    EXPECT_EQ(capture([] { return cmd::perch::run_list(true, false, false); }).out,
              "No perches.\n");
    EXPECT_EQ(capture([] { return cmd::perch::run_list(false, true, false); }).out,
              "No offline perches.\n");
}

TEST(PerchList, HereKeepsPerchesThatWorkedInThisRepository) {
    testsupport::TempHome home;
    testsupport::TempDir tmp;
    const fs::path repo = tmp.path() / "myrepo";
    // The .git folder marks the repository root; the current folder is set to its src subfolder.
    fs::create_directories(repo / ".git");
    fs::create_directories(repo / "src");
    make_perch({.id = "here-1", .pid = kMe});
    make_perch({.id = "elsewhere", .pid = kMe, .extra = R"(,"project_history":["other"])"});
    make_perch({.id = "nohistory", .pid = kMe});
    {
        ScopedCwd cwd(repo / "src");
        // Records this repository's name in here-1's history. The check below shows the name is
        // "myrepo".
        state::repo_history::append_project_history(
            "here-1", state::repo_history::derive_current_repo_names());
        const auto o = capture([] { return cmd::perch::run_list(false, false, true); });
        EXPECT_EQ(ids_of(o.out), std::vector<std::string>{"here-1"}) << o.out;
    }
    EXPECT_NE(
        read_file(home.zibery() / "here-1" / "info.json").find(R"("project_history":["myrepo"])"),
        std::string::npos);
    // A folder outside any repository matches no perch, even with all set.
    const fs::path unrelated = tmp.path() / "unrelated";
    fs::create_directories(unrelated);
    ScopedCwd cwd(unrelated);
    EXPECT_EQ(capture([] { return cmd::perch::run_list(true, false, true); }).out,
              "No perches for this repository.\n");
}

TEST(PerchStop, StopsOnePerchAndItsProcess) {
    testsupport::TempHome home;
    Sleeper proc;
    // The record carries the sleeper's pid and start token, so stop is allowed to signal it.
    const fs::path dir =
        make_perch({.id = "target", .pid = proc.json(), .pid_start = proc.start_json()});
    write_file(dir / ".has-messages", "");
    make_perch({.id = "bystander", .pid = kMe});

    const auto o = capture([] { return cmd::perch::run_stop(std::string("target"), false); });
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "Stopped target\n");
    // Stopping removes ready and .has-messages but keeps info.json, so the perch then lists as
    // offline.
    EXPECT_FALSE(present(dir / "ready"));
    EXPECT_FALSE(present(dir / ".has-messages"));
    EXPECT_TRUE(present(dir / "info.json"));
    EXPECT_TRUE(proc.ended_by_request());
    EXPECT_TRUE(present(home.zibery() / "bystander" / "ready"));

    EXPECT_EQ(ids_of(capture([] { return cmd::perch::run_list(false, false, false); }).out),
              std::vector<std::string>{"bystander"});
    EXPECT_EQ(ids_of(capture([] { return cmd::perch::run_list(false, true, false); }).out),
              std::vector<std::string>{"target"});
}

// A recorded pid is signalled only while it still names the very process that wrote the record:
// not another poll that got the pid since (even minutes later), not another program, and not on
// a record of an older build that cannot tell.
TEST(PerchStop, LeavesAProcessThatNowHoldsARecordedPidAlone) {
    testsupport::TempHome home;
    Sleeper later;            // this program, started after the record's process
    Sleeper stranger(false);  // some other program
    Sleeper unproven;         // this program, but the record has no start token
    // The recorded start token does not match the live process holding the pid, so the pid is not
    // trusted as the same process.
    make_perch({.id = "reused",
                .pid = later.json(),
                .started = perchtest::started_now(),
                .pid_start = later.start_json(-1)});
    make_perch({.id = "other", .pid = stranger.json(), .started = perchtest::started_now()});
    make_perch({.id = "legacy", .pid = unproven.json(), .started = perchtest::started_now()});
    for (const char* id : {"reused", "other", "legacy"})
        EXPECT_EQ(capture([id] { return cmd::perch::run_stop(std::string(id), false); }).status, 0);
    EXPECT_TRUE(later.left_running());
    EXPECT_TRUE(stranger.left_running());
    EXPECT_TRUE(unproven.left_running());
}

TEST(PerchStop, DropsTheRegistryRowOnlyWhileItNamesTheRecordedProcess) {
    testsupport::TempHome home;
    const fs::path zibery = state::zibery::zibery_dir();
    // Its pid is alive and is the process that registered, so stop --all drops the row of "mine".
    // The row of "replaced", whose record names pid 4294967294, keeps its address.
    make_perch({.id = "mine", .pid = kMe});  // the recorded process is this one: never signalled
    ASSERT_TRUE(state::registry::register_address("mine", "127.0.0.1:4001", zibery));
    make_perch({.id = "replaced", .pid = "4294967294"});
    ASSERT_TRUE(state::registry::register_address("replaced", "127.0.0.1:4002", zibery));

    ASSERT_EQ(capture([] { return cmd::perch::run_stop(std::nullopt, true); }).status, 0);
    EXPECT_EQ(state::registry::lookup_address("mine", zibery), std::nullopt);
    EXPECT_EQ(state::registry::lookup_address("replaced", zibery), "127.0.0.1:4002");
}

TEST(PerchStop, AllStopsEveryPerch) {
    testsupport::TempHome home;
    make_mixed_perches();
    const auto o = capture([] { return cmd::perch::run_stop(std::nullopt, true); });
    EXPECT_EQ(o.status, 0);
    // Every perch with a readable record is stopped, in id order, whatever its state.
    EXPECT_EQ(o.out, "Stopped asleep\nStopped busy\nStopped dead\nStopped online\n");
    EXPECT_EQ(capture([] { return cmd::perch::run_list(false, false, false); }).out,
              "No online perches.\n");
    EXPECT_TRUE(present(home.zibery() / "malformed" / "ready"));  // not a perch
}

TEST(PerchStop, RefusesBadRequests) {
    testsupport::TempHome home;
    make_perch({.id = "known", .pid = kMe});
    struct Case {
        std::optional<std::string> id;
        bool all;
        int status;
        std::string err;
    };
    // No id and no --all is a usage error with status 64. The other refusals exit 1. Ids are
    // checked against the same pattern the alarm command uses.
    const Case cases[] = {
        {std::nullopt, false, 64, "Usage: zib stop <ID> | zib stop --all\n"},
        {"known", true, 1, "zib stop: give an <ID> or --all, not both\n"},
        {"nobody", false, 1, "No perch named 'nobody'.\n"},
        {"../known", false, 1, "invalid agent_id '../known': must match [A-Za-z0-9_-]{1,64}\n"},
        {"", false, 1, "invalid agent_id '': must match [A-Za-z0-9_-]{1,64}\n"},
    };
    for (const auto& c : cases) {
        const auto o = capture([&] { return cmd::perch::run_stop(c.id, c.all); });
        EXPECT_EQ(o.status, c.status) << c.err;
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(o.out, "");
    }
    // No refusal stopped the known perch, and none created a folder for the unknown id.
    EXPECT_TRUE(present(home.zibery() / "known" / "ready"));
    EXPECT_FALSE(present(home.zibery() / "nobody"));
}

TEST(PerchListWorking, OnlineWorkingPerchesOptionallyOfOneSelf) {
    testsupport::TempHome home;
    make_perch({.id = "alpha", .state = "live", .pid = kMe});
    make_perch({.id = "alpha-w1", .state = "working", .pid = kMe});
    make_perch({.id = "alpha-w2", .state = "listener", .pid = kMe});  // a worker by its id
    make_perch({.id = "alpha-w3", .state = "working", .ready = false});
    make_perch({.id = "beta-w7", .state = "working", .pid = kMe});
    make_perch({.id = "gamma", .state = "working", .pid = "\"BUSY\""});
    make_perch({.id = "alpha-wx", .state = "listener", .pid = kMe});

    // Listed: online perches in state "working", or with an id of the form <id>-w<digits> whatever
    // their state. alpha-wx does not match that form; alpha-w3 has no ready file.
    EXPECT_EQ(ids_of(capture([] { return cmd::perch::run_list_working(std::nullopt); }).out),
              (std::vector<std::string>{"alpha-w1", "alpha-w2", "beta-w7", "gamma"}));
    // With an id, only its own workers are kept, so beta-w7 and gamma drop out.
    EXPECT_EQ(
        ids_of(capture([] { return cmd::perch::run_list_working(std::string("alpha")); }).out),
        (std::vector<std::string>{"alpha-w1", "alpha-w2"}));
    EXPECT_EQ(capture([] { return cmd::perch::run_list_working(std::string("delta")); }).out,
              "No online working perches of delta.\n");
    const auto bad = capture([] { return cmd::perch::run_list_working(std::string("a/b")); });
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "invalid agent_id 'a/b': must match [A-Za-z0-9_-]{1,64}\n");
}

TEST(PerchWhoami, NamesTheSessionsPerch) {
    // Skipped when the test itself runs under the Claude host.
    if (testsupport::ran_under_claude_host()) return;
    testsupport::TempHome home;
    // The test's parent process is recorded as a perch's parent_pid, so whoami can match a perch
    // by parent.
    const auto claude = platform::process::get_parent_pid();
    ASSERT_TRUE(claude);
    {
        // With ZIB_SESSION_ID unset and no perches yet, whoami exits 1 with a message on stderr.
        testsupport::ScopedEnv session("ZIB_SESSION_ID", std::nullopt);
        const auto none = capture([] { return cmd::perch::run_whoami(); });
        EXPECT_EQ(none.status, 1);
        EXPECT_EQ(none.out, "");
        EXPECT_EQ(none.err, "No perch belongs to this session.\n");
    }
    // Set up (pid BUSY), so online while the Claude Code process it names runs.
    make_perch(
        {.id = "by-session", .session = "11111111-2222-3333-4444-555555555555", .pid = "\"BUSY\""});
    make_perch({.id = "by-parent", .session = "other", .pid = "\"BUSY\"", .parent_pid = *claude});
    // A perch of the session whose processes are all gone is no longer its perch.
    make_perch({.id = "by-session-gone", .session = "22222222-2222-3333-4444-555555555555"});
    {
        testsupport::ScopedEnv session("ZIB_SESSION_ID", "22222222-2222-3333-4444-555555555555");
        EXPECT_EQ(capture([] { return cmd::perch::run_whoami(); }).out, "by-parent\n");
    }
    {
        testsupport::ScopedEnv session("ZIB_SESSION_ID", "11111111-2222-3333-4444-555555555555");
        const auto o = capture([] { return cmd::perch::run_whoami(); });
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.out, "by-session\n");
    }
    // An unset or empty session id both fall back to the parent match.
    for (const std::optional<std::string>& value :
         {std::optional<std::string>(), std::optional<std::string>("")}) {
        testsupport::ScopedEnv session("ZIB_SESSION_ID", value);
        EXPECT_EQ(capture([] { return cmd::perch::run_whoami(); }).out, "by-parent\n");
    }
}

TEST(PerchDoctor, ReportsAndRepairsStaleState) {
    testsupport::TempHome home;
    make_perch({.id = "healthy", .pid = kMe});
    ASSERT_TRUE(state::registry::register_address("healthy", "127.0.0.1:4001",
                                                  state::zibery::zibery_dir()));
    // A folder with no record is not reported as a problem.
    fs::create_directories(state::zibery::perch_dir("mail-only"));  // spool waiting for a perch
    {
        const auto o = capture([] { return cmd::perch::run_doctor(false); });
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.out, "No problems found.\n");
    }

    // Ready but its process is not running; the report names the recorded pid 4294967295.
    make_perch({.id = "ghost"});  // ready, process dead
    insert_registry_row("gone", 4294967294);
    // The pid runs, but another program holds it now, not the zib process that registered.
    const testsupport::Sleeper other(/*as_zib=*/false);
    insert_registry_row("taken", other.pid());
    make_perch_raw("garbled", "{oops");
    make_perch_raw("bad name", perchtest::record_text({.id = "bad name"}));
    // The record's id differs from its folder name, and no ready file is written.
    make_perch_raw("renamed", perchtest::record_text({.id = "someone"}), false);

    const auto report = capture([] { return cmd::perch::run_doctor(false); });
    EXPECT_EQ(report.status, 1);
    EXPECT_NE(
        report.out.find("PROBLEM: perch ghost: marked online but its process 4294967295 is dead"),
        std::string::npos)
        << report.out;
    EXPECT_NE(report.out.find("PROBLEM: registry row gone: its process 4294967294 is dead"),
              std::string::npos);
    EXPECT_NE(report.out.find("PROBLEM: registry row taken: its process " + other.json() +
                              " has ended (the pid now names another process)"),
              std::string::npos)
        << report.out;
    EXPECT_NE(report.out.find("PROBLEM: perch garbled: its record"), std::string::npos);
    EXPECT_NE(report.out.find("PROBLEM: folder 'bad name'"), std::string::npos);
    EXPECT_NE(report.out.find("PROBLEM: perch renamed: its record names another perch ('someone')"),
              std::string::npos);
    EXPECT_EQ(report.out.find("healthy"), std::string::npos);
    EXPECT_EQ(report.out.find("mail-only"), std::string::npos);
    // Six problems are found. Only three can be repaired: the dead perch and the two stale
    // registry rows.
    EXPECT_NE(report.out.find("6 problem(s) found; 3 can be repaired with --fix."),
              std::string::npos);
    EXPECT_EQ(report.out.find("FIXED"), std::string::npos);
    EXPECT_TRUE(present(home.zibery() / "ghost" / "ready")) << "no change without --fix";

    const auto fixed = capture([] { return cmd::perch::run_doctor(true); });
    // Doctor still exits 1 after fixing, because three problems remain.
    EXPECT_EQ(fixed.status, 1);
    EXPECT_NE(fixed.out.find("FIXED: perch ghost soft-stopped"), std::string::npos) << fixed.out;
    EXPECT_NE(fixed.out.find("FIXED: registry row gone removed"), std::string::npos);
    EXPECT_NE(fixed.out.find("Fixed 3 of 6 problem(s); 3 remain."), std::string::npos);
    EXPECT_FALSE(present(home.zibery() / "ghost" / "ready"));
    // The repair is a soft stop: ready is removed and the record is kept.
    EXPECT_TRUE(present(home.zibery() / "ghost" / "info.json"));
    EXPECT_EQ(state::registry::lookup_address("gone", state::zibery::zibery_dir()), std::nullopt);
    EXPECT_EQ(state::registry::lookup_address("healthy", state::zibery::zibery_dir()),
              "127.0.0.1:4001");

    // With the unrepairable folders gone, a new dead perch is the only problem, so fixing it
    // leaves a clean report and status 0.
    fs::remove_all(home.zibery() / "garbled");
    fs::remove_all(home.zibery() / "bad name");
    fs::remove_all(home.zibery() / "renamed");
    make_perch({.id = "ghost2"});
    const auto all_fixed = capture([] { return cmd::perch::run_doctor(true); });
    EXPECT_EQ(all_fixed.status, 0) << all_fixed.out;
    EXPECT_NE(all_fixed.out.find("Fixed 1 of 1 problem(s); 0 remain."), std::string::npos);
    EXPECT_EQ(capture([] { return cmd::perch::run_doctor(false); }).out, "No problems found.\n");
}
