/*
 * Tests session cleanup and the soft stop it applies to perch folders, all under a temporary home.
 * Each test lays out perch folders with the perch fixture, some holding the pids of live sleeper
 * processes. It then runs cleanup for a session id while capturing standard error, and checks
 * which folders were removed, soft-stopped or left alone, which processes were asked to end, and
 * which status lines were printed. A perch counts as stopped once its `ready` marker, created by
 * make_perch, is gone.
 */
#include "cmd/cleanup.hpp"

#include <gtest/gtest.h>

#include "state/perch.hpp"
#include "state/session_lookup.hpp"
#include "state/spool.hpp"
#include "state/zibery.hpp"
#include "support/perch_fixture.hpp"
#include "support/sleeper.hpp"

namespace fs = std::filesystem;
using perchtest::make_perch;
using perchtest::make_perch_raw;
using perchtest::PerchSpec;
using perchtest::present;
using testsupport::read_file;
using testsupport::Sleeper;
using testsupport::write_file;

namespace {

std::string cleanup_and_capture_stderr(const std::optional<std::string>& session) {
    // Captures everything cleanup_session writes to standard error during the call. The session is
    // passed through unchanged, so nullopt exercises the fallback to the environment.
    testing::internal::CaptureStderr();
    cmd::cleanup::cleanup_session(session);
    return testing::internal::GetCapturedStderr();
}

std::string status_line(const std::string& id) {
    // The exact status line expected for each perch that cleanup acts on. Tests search the
    // captured text for it, so any change to the wording or its surrounding codes must be copied
    // here.
    return "\x1b[36m\u2716 CLEANED:" + id + " (session cleanup)\x1b[0m\n";
}

}  // namespace

TEST(SoftStop, RemovesMarkersAndInboxMessagesOnly) {
    testsupport::TempHome home;
    const fs::path dir = make_perch({.id = "p"});
    // These names are built to sit close to the rule. a.txt must survive, and so must a file named
    // only ".msg", which has no extension in std::filesystem terms. A directory named b.msg must
    // survive too. a.msg and x.y.msg must go.
    std::vector<std::string> files = {"poison",     ".idle-ready",  ".has-messages",
                                      "spool.db",   "inbox/a.msg",  "inbox/a.txt",
                                      "inbox/.msg", "inbox/x.y.msg"};
    std::vector<std::string> kept = {"info.json", "spool.db", "inbox/a.txt", "inbox/.msg",
                                     "inbox/b.msg"};
#ifndef _WIN32  // beside a.msg: Windows' names ignore case, there it would be a.msg itself
    // On a system that tells case apart, a.MSG must survive. That pins the .msg match as
    // case-sensitive.
    files.push_back("inbox/a.MSG");
    kept.push_back("inbox/a.MSG");
#endif
    for (const auto& f : files) write_file(dir / f, "");
    fs::create_directories(dir / "inbox" / "b.msg");

    state::perch::take_offline(dir);

    // "ready" was never written by the loop above; make_perch created it, and the soft stop must
    // remove it.
    for (const char* gone :
         {"ready", "poison", ".idle-ready", ".has-messages", "inbox/a.msg", "inbox/x.y.msg"})
        EXPECT_FALSE(present(dir / gone)) << gone;
    // spool.db and info.json survive. A soft stop clears markers and inbox messages but keeps the
    // record and the spool.
    for (const auto& f : kept) EXPECT_TRUE(present(dir / f)) << f;
    EXPECT_TRUE(fs::is_directory(dir / "inbox" / "b.msg"));

    // Nothing to remove is no failure; a folder that does not exist either.
    const fs::path bare = home.zibery() / "bare";
    fs::create_directories(bare);
    state::perch::take_offline(bare);
    state::perch::take_offline(home.zibery() / "missing");
    EXPECT_TRUE(fs::is_directory(bare));
    EXPECT_FALSE(present(home.zibery() / "missing"));
}

TEST(CleanupSession, ActsOnTheSessionsPerchesByKind) {
    testsupport::TempHome home;
    Sleeper listener_proc, worker_proc, psyche_proc, partial_proc;
    // Records whose pid another process holds now: one that started after the record's
    // process, and one that is not this program.
    Sleeper reused_proc, stranger_proc(false);
    // A psyche perch belongs to session S but must be left completely alone.
    const fs::path psyche = make_perch(
        {.id = "alpha-psyche", .state = "psyche", .session = "S", .pid = psyche_proc.json()});
    const fs::path listener = make_perch({.id = "listener",
                                          .state = "listener",
                                          .session = "S",
                                          .pid = listener_proc.json(),
                                          .pid_start = listener_proc.start_json()});
    write_file(listener / ".has-messages", "");
    write_file(listener / "inbox" / "m.msg", "x");
    const fs::path worker = make_perch({.id = "worker-w1",
                                        .state = "working",
                                        .session = "S",
                                        .pid = worker_proc.json(),
                                        .pid_start = worker_proc.start_json()});
    // The start time recorded here is shifted by -1 from the sleeper's real one. The live process
    // holding the pid therefore looks newer than the record.
    const fs::path reused = make_perch({.id = "reused",
                                        .state = "listener",
                                        .session = "S",
                                        .pid = reused_proc.json(),
                                        .started = perchtest::started_now(),
                                        .pid_start = reused_proc.start_json(-1)});
    const fs::path stranger = make_perch({.id = "stranger",
                                          .state = "listener",
                                          .session = "S",
                                          .pid = stranger_proc.json(),
                                          .started = perchtest::started_now()});
    // Here the pid is a JSON string, not a number, so it gives no process to signal.
    const fs::path busy =
        make_perch({.id = "busy", .state = "live", .session = "S", .pid = "\"BUSY\""});
    // JSON naming the session but not a complete record: no state, so it goes, and its pid is
    // not trusted.
    const fs::path partial =
        make_perch_raw("partial", "{\"session_id\":\"S\",\"pid\":" + partial_proc.json() + "}");
    // Other sessions, and texts that are not this session's member.
    const fs::path longer = make_perch({.id = "longer", .session = "S0"});
    // Apart from the space after the colon in session_id, this is a full listener record for S.
    // Cleanup is still expected to leave it alone.
    const fs::path spaced = make_perch_raw(
        "spaced",
        R"({"zib_id":"spaced","started":"x","mode":"listen","pid":4294967295,"session_id": "S","state":"listener"})");
    const fs::path nested =
        make_perch({.id = "nested", .session = "T", .extra = R"(,"note":{"session_id":"S"})"});
    const fs::path broken = make_perch_raw("broken", R"({"session_id":"S","zib_id":"broken",)");
    // A cache naming S and a perch. Cleanup must delete it whatever else it does.
    write_file(home.zibery() / ".session-cache", R"({"session_id":"S","perch_id":"listener"})");

    // A single cleanup run; every check below reads this one capture.
    const std::string err = cleanup_and_capture_stderr("S");

    EXPECT_FALSE(present(home.zibery() / ".session-cache"));
    // psyche: untouched, no line, process left running.
    EXPECT_TRUE(present(psyche / "ready"));
    EXPECT_TRUE(present(psyche / "info.json"));
    EXPECT_EQ(err.find("alpha-psyche"), std::string::npos);
    EXPECT_TRUE(psyche_proc.left_running());
    // listener: soft-stopped, process asked to end.
    EXPECT_FALSE(present(listener / "ready"));
    EXPECT_FALSE(present(listener / ".has-messages"));
    EXPECT_FALSE(present(listener / "inbox" / "m.msg"));
    EXPECT_TRUE(present(listener / "info.json"));
    EXPECT_NE(err.find(status_line("listener")), std::string::npos) << err;
    EXPECT_TRUE(listener_proc.ended_by_request());
    // working: removed, process asked to end.
    EXPECT_FALSE(present(worker));
    EXPECT_NE(err.find(status_line("worker-w1")), std::string::npos);
    EXPECT_TRUE(worker_proc.ended_by_request());
    // a text pid terminates nothing; the perch is soft-stopped.
    EXPECT_FALSE(present(busy / "ready"));
    EXPECT_TRUE(present(busy / "info.json"));
    EXPECT_NE(err.find(status_line("busy")), std::string::npos);
    // not a complete record: removed, its pid left alone.
    EXPECT_FALSE(present(partial));
    EXPECT_NE(err.find(status_line("partial")), std::string::npos);
    EXPECT_TRUE(partial_proc.left_running());
    // a pid that names another process now: soft-stopped, that process left alone.
    for (const auto& dir : {reused, stranger}) {
        EXPECT_FALSE(present(dir / "ready")) << dir;
        EXPECT_NE(err.find(status_line(dir.filename().string())), std::string::npos);
    }
    EXPECT_TRUE(reused_proc.left_running());
    EXPECT_TRUE(stranger_proc.left_running());
    // no match: nothing happens.
    for (const auto& dir : {longer, spaced, nested, broken}) {
        EXPECT_TRUE(present(dir / "ready")) << dir;
        EXPECT_TRUE(present(dir / "info.json")) << dir;
        EXPECT_EQ(err.find(dir.filename().string()), std::string::npos) << err;
    }
}

// Working perches of session S would normally be removed. A spool with undelivered rows keeps the
// folder, but the perch is still soft-stopped, and a warning with the pending count is printed
// beside its status line.
TEST(CleanupSession, NeverRemovesAFolderWithUndeliveredMessages) {
    testsupport::TempHome home;
    const fs::path zibery = state::zibery::zibery_dir();
    const fs::path waiting = make_perch({.id = "waiting-w1", .state = "working", .session = "S"});
    ASSERT_TRUE(state::spool::spool_message("waiting-w1", "alice", "unread one", zibery));
    // A deferred message still counts as undelivered, so waiting-w1 expects a count of 2.
    ASSERT_TRUE(state::spool::spool_message_deferred("waiting-w1", "bob", "unread two", zibery));
    // No state and no perch of its own in the record. An unread row must still keep this folder.
    const fs::path partial = make_perch_raw("partial", R"({"session_id":"S"})");
    ASSERT_TRUE(state::spool::spool_message("partial", "alice", "unread", zibery));
    // Every row delivered: nothing stands in the way of the removal.
    const fs::path done = make_perch({.id = "done-w2", .state = "working", .session = "S"});
    ASSERT_TRUE(state::spool::spool_message("done-w2", "alice", "read", zibery));
    const auto rows = state::spool::peek_all("done-w2", zibery);
    ASSERT_TRUE(rows && rows->size() == 1);
    // Once the only row is marked delivered, the pending count is zero and done-w2 may be removed.
    ASSERT_TRUE(state::spool::mark_delivered("done-w2", {rows->front().id}, zibery));

    const std::string err = cleanup_and_capture_stderr("S");

    EXPECT_FALSE(present(done));
    EXPECT_NE(err.find(status_line("done-w2")), std::string::npos);
    for (const auto& [dir, count] : {std::pair{waiting, 2}, std::pair{partial, 1}}) {
        const std::string id = dir.filename().string();
        EXPECT_TRUE(present(dir / "spool.db")) << id;
        EXPECT_FALSE(present(dir / "ready")) << id;
        EXPECT_NE(err.find(status_line(id)), std::string::npos) << id;
        EXPECT_NE(err.find("\x1b[31m\u26a0 kept perch " + id + ": its spool holds " +
                           std::to_string(count) + " undelivered message(s)"),
                  std::string::npos)
            << err;
        // The pending count after cleanup matches the count before it, so cleanup removed no spool
        // rows.
        const auto pending = state::spool::pending_count(id, zibery);
        ASSERT_TRUE(pending);
        EXPECT_EQ(*pending, count);
    }
}

// Each block recreates the three perches first, so every case starts from unstopped perches. The
// order is: an explicit argument wins over ZIB_SESSION_ID, and the variable is used only when no
// argument is given.
TEST(CleanupSession, SessionIdComesFromArgumentThenEnvironment) {
    testsupport::TempHome home;
    const auto make_all = [] {
        make_perch({.id = "empty-session", .session = ""});
        make_perch({.id = "env-session", .session = "from-env"});
        make_perch({.id = "arg-session", .session = "from-arg"});
    };
    const auto stopped = [&](const char* id) { return !present(home.zibery() / id / "ready"); };

    make_all();
    {
        testsupport::ScopedEnv env("ZIB_SESSION_ID", "from-env");
        cleanup_and_capture_stderr("from-arg");
    }
    EXPECT_TRUE(stopped("arg-session"));
    EXPECT_FALSE(stopped("env-session"));
    EXPECT_FALSE(stopped("empty-session"));

    make_all();
    {
        testsupport::ScopedEnv env("ZIB_SESSION_ID", "from-env");
        cleanup_and_capture_stderr(std::nullopt);
    }
    EXPECT_TRUE(stopped("env-session"));
    EXPECT_FALSE(stopped("empty-session"));

    make_all();
    {
        // A set but empty variable selects the perch whose session is the empty string, not the
        // "from-env" one.
        testsupport::ScopedEnv env("ZIB_SESSION_ID", "");
        cleanup_and_capture_stderr(std::nullopt);
    }
    EXPECT_TRUE(stopped("empty-session"));
    EXPECT_FALSE(stopped("env-session"));

    make_all();
    // With no argument, no variable, and a cache holding no session id, nothing is stopped and
    // nothing is printed. The cache file is still deleted.
    write_file(state::session_lookup::session_cache_path(), "{}");
    {
        testsupport::ScopedEnv env("ZIB_SESSION_ID", std::nullopt);
        EXPECT_EQ(cleanup_and_capture_stderr(std::nullopt), "");
    }
    EXPECT_FALSE(present(home.zibery() / ".session-cache"));
    for (const char* id : {"empty-session", "env-session", "arg-session"})
        EXPECT_FALSE(stopped(id)) << id;
}
