// The perch commands through the built binary, with claude_host standing in for Claude Code.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "state/perch_record.hpp"
#include "state/registry.hpp"
#include "state/spool.hpp"
#include "support/perch_fixture.hpp"
#include "support/platform_skip.hpp"
#include "support/raw_sql.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using perchtest::line_of;
using testsupport::BackgroundProcess;
using testsupport::eventually;
using testsupport::run;
using testsupport::run_zib;

class PerchCli : public ::testing::Test {
  protected:
    testsupport::TempHome home;
    const std::string zib = testsupport::zib_binary().string();
    const std::string host = testsupport::built_program(CLAUDE_HOST_BINARY).string();

    // True once the poll `pid` of `id` is fully up: registered, record written, ready file there.
    bool listening(const std::string& id, int pid) {
        const auto self = static_cast<std::uint32_t>(pid);
        const auto info = state::perch_record::read_info(home.zibery() / id / "info.json");
        return state::registry::lookup_pid(id, home.zibery()) == self && info &&
               info->pid.number() == self && fs::exists(home.zibery() / id / "ready");
    }
};

TEST_F(PerchCli, WhoamiNamesThePerchOfTheClaudeSessionAbove) {
    // Both commands run under one Claude Code stand-in, as a session's tool calls do.
    auto r = run({host, zib, "setup", "mine", ";", zib, "whoami"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "SETUP:mine (mode listen)\nmine\n");
    // Outside that session nobody owns it.
    auto outside = run_zib({"whoami"});
    EXPECT_EQ(outside.exit_code, 1);
    EXPECT_EQ(outside.out, "");
    EXPECT_FALSE(outside.err.empty());
    // The session id names it too.
    ASSERT_EQ(run_zib({"setup", "theirs"}, {.env = {{"ZIB_SESSION_ID", "sess-42"}}}).exit_code, 0);
    auto by_session = run_zib({"whoami"}, {.env = {{"ZIB_SESSION_ID", "sess-42"}}});
    EXPECT_EQ(by_session.out, "theirs\n") << by_session.err;
}

TEST_F(PerchCli, StopTakesARunningPerchOffline) {
    BackgroundProcess poll({zib, "poll", "alice"});
    ASSERT_TRUE(eventually([&] { return listening("alice", poll.pid()); })) << poll.err();
    EXPECT_NE(line_of(run_zib({"list"}).out, "alice").find("online"), std::string::npos);

    auto stopped = run_zib({"stop", "alice"});
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    EXPECT_EQ(poll.wait(20000), 0);
    EXPECT_EQ(line_of(run_zib({"list"}).out, "alice"), "");
    EXPECT_NE(line_of(run_zib({"list", "--offline"}).out, "alice").find("offline"),
              std::string::npos);
    // The record and the spool stay; the poll's teardown took its pid out of the record.
    EXPECT_NE(testsupport::read_file(home.zibery() / "alice" / "info.json").find(R"("pid":"BUSY")"),
              std::string::npos);

    EXPECT_EQ(run_zib({"stop", "nobody"}).exit_code, 1);
    EXPECT_EQ(run_zib({"stop", "../alice"}).exit_code, 1);
    EXPECT_EQ(run_zib({"list", "--all", "--offline"}).exit_code, 64);
}

TEST_F(PerchCli, CleanupSessionEndsTheSessionsPoll) {
    BackgroundProcess poll({zib, "poll", "bert", "--session-id", "sess-B"});
    ASSERT_TRUE(eventually([&] { return listening("bert", poll.pid()); })) << poll.err();
    auto cleaned = run_zib({"cleanup-session", "sess-B"});
    EXPECT_EQ(cleaned.exit_code, 0);
    EXPECT_NE(cleaned.err.find("CLEANED:bert (session cleanup)"), std::string::npos) << cleaned.err;
    // The poll tears down as if it had ended by itself.
    EXPECT_EQ(poll.wait(20000), 0);
    EXPECT_FALSE(state::registry::lookup_address("bert", home.zibery()));
    EXPECT_FALSE(fs::exists(home.zibery() / "bert" / "ready"));
    EXPECT_TRUE(fs::exists(home.zibery() / "bert" / "info.json"));
}

TEST_F(PerchCli, CleaningUpASetUpPerchNeverEndsTheClaudeProcess) {
    // A perch made by `setup` has no listening process yet; its record names none, so the
    // session's clean-up cannot end the Claude Code process that owns it.
    auto r = run({host, zib, "setup", "own", ";", zib, "cleanup-session", "sess-own", ";",
                  testsupport::built_program(TEST_CHILD_BINARY).string(), "print:alive"},
                 {.env = {{"ZIB_SESSION_ID", "sess-own"}}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with("alive\n")) << r.out;
    EXPECT_FALSE(fs::exists(home.zibery() / "own" / "ready"));
    EXPECT_NE(testsupport::read_file(home.zibery() / "own" / "info.json").find(R"("pid":"BUSY")"),
              std::string::npos);
}

// A zibery folder that cannot be listed is never taken for one without perches: whatever lists
// it fails and says why, and the session-end hook says so without failing its host.
TEST_F(PerchCli, AFolderThatCannotBeListedFailsEveryListing) {
    testsupport::write_file(home.zibery(), "a file where the folder belongs");
    const std::vector<std::vector<std::string>> commands = {
        {"list"},         {"list", "--all"},         {"stop", "--all"},
        {"list-working"}, {"cleanup-session", "s"},  {"doctor"},
        {"live", "list"}, {"live", "stop", "--all"}, {"live", "list-psyches"}};
    for (const auto& args : commands) {
        SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
        const auto r = run_zib(args);
        EXPECT_EQ(r.exit_code, 1);
        // Never "No perches." or the like: an answer of none.
        EXPECT_FALSE(r.out.starts_with("No ") || r.out.find("\nNo ") != std::string::npos) << r.out;
        EXPECT_NE((r.out + r.err).find("cannot list " + home.zibery().string()), std::string::npos)
            << r.out << r.err;
    }
    const auto hook =
        run_zib({"hook-session-end"},
                {.stdin_text = R"({"session_id":"11111111-2222-3333-4444-555555555555",)"
                               R"("hook_event_name":"SessionEnd","reason":"other"})"});
    EXPECT_EQ(hook.exit_code, 0);
    EXPECT_TRUE(hook.err.starts_with("[zib] session end: cannot list ")) << hook.err;
}

#ifdef _WIN32
// Windows opens a device for such a name wherever its folder would lie: the id is refused
// before anything of the perch is made.
TEST_F(PerchCli, DeviceNamesAreRefusedBeforeAnythingIsWritten) {
    for (const std::string id : {"CON", "nul", "Aux", "PRN", "COM1", "lpt9"}) {
        const std::vector<std::vector<std::string>> commands = {
            {"setup", id}, {"send", id, "bob"}, {"send", "bob", id}, {"live", "start", id}};
        for (const auto& args : commands) {
            SCOPED_TRACE(args[0] + " " + args[1] + " " + (args.size() > 2 ? args[2] : ""));
            const auto r = run_zib(args, {.stdin_text = "hi"});
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_NE(r.err.find("'" + id + "': " + id + " is a reserved device name on Windows"),
                      std::string::npos)
                << r.err;
        }
    }
    std::error_code ec;
    EXPECT_TRUE(!fs::exists(home.zibery()) || fs::is_empty(home.zibery(), ec));
}
#endif

TEST_F(PerchCli, DoctorFindsAndFixesADeadRegistration) {
    EXPECT_EQ(run_zib({"doctor"}).exit_code, 0);
    // A poll killed without its teardown leaves its row behind.
    BackgroundProcess poll({zib, "poll", "cleo"});
    ASSERT_TRUE(eventually([&] { return listening("cleo", poll.pid()); })) << poll.err();
    poll.kill();
    poll.wait(20000);
    auto found = run_zib({"doctor"});
    EXPECT_EQ(found.exit_code, 1);
    EXPECT_NE(found.out.find("PROBLEM:"), std::string::npos) << found.out;
    auto fixed = run_zib({"doctor", "--fix"});
    EXPECT_EQ(fixed.exit_code, 0) << fixed.out;
    EXPECT_NE(fixed.out.find("FIXED:"), std::string::npos) << fixed.out;
    EXPECT_FALSE(state::registry::lookup_address("cleo", home.zibery()));
    EXPECT_EQ(run_zib({"doctor"}).exit_code, 0);
}

// A damaged spool or registry is found, and --fix moves it aside: the messages still readable
// stay waiting in a fresh spool, and a poll can start again.
TEST_F(PerchCli, DoctorFindsAndRepairsDamagedSpoolsAndRegistry) {
    for (const char* id : {"kay", "lea"}) ASSERT_EQ(run_zib({"setup", id}).exit_code, 0);
    for (const char* body : {"one", "two"})
        ASSERT_EQ(run_zib({"send", "kay", "x"}, {.stdin_text = body}).exit_code, 0);
    const fs::path kay = home.zibery() / "kay" / "spool.db";
    {
        // Pages of another table at the end of the file, then damage to the last of them.
        rawsql::Db db(kay);
        db.exec("CREATE TABLE filler (x BLOB)");
        for (int i = 0; i < 8; ++i) db.exec("INSERT INTO filler VALUES (zeroblob(3000))");
    }
    const auto size = fs::file_size(kay);
    {
        std::fstream f(kay, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(size - 4096));
        const std::string junk(4096, '\x55');
        f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    testsupport::write_file(home.zibery() / "lea" / "spool.db", std::string(8192, 'q'));
    testsupport::write_file(home.zibery() / ".registry", std::string(8192, 'q'));

    const auto found = run_zib({"doctor"});
    EXPECT_EQ(found.exit_code, 1);
    for (const std::string what : {"perch kay: its spool", "perch lea: its spool", "the registry"})
        EXPECT_NE(found.out.find("PROBLEM: " + what), std::string::npos) << what << found.out;
    EXPECT_NE(found.out.find("3 problem(s) found; 3 can be repaired with --fix."),
              std::string::npos)
        << found.out;

    const auto fixed = run_zib({"doctor", "--fix"});
    EXPECT_EQ(fixed.exit_code, 0) << fixed.out;
    EXPECT_NE(fixed.out.find("Fixed 3 of 3 problem(s); 0 remain."), std::string::npos) << fixed.out;
    const auto kept = state::spool::peek_all("kay", home.zibery());
    ASSERT_TRUE(kept) << kept.error().message;
    ASSERT_EQ(kept->size(), 2u);
    EXPECT_EQ((*kept)[0].body, "one");
    EXPECT_EQ((*kept)[1].body, "two");
    int aside = 0;
    for (const auto& entry : fs::directory_iterator(home.zibery() / "kay"))
        aside += entry.path().filename().string().starts_with("spool.db.damaged-");
    EXPECT_EQ(aside, 1);
    EXPECT_EQ(run_zib({"doctor"}).out, "No problems found.\n");

    BackgroundProcess poll({zib, "poll", "lea"});
    ASSERT_TRUE(eventually([&] { return listening("lea", poll.pid()); })) << poll.err();
    EXPECT_EQ(run_zib({"send", "lea", "x"}, {.stdin_text = "hi"}).exit_code, 0);
    EXPECT_EQ(poll.read_line(20000), R"(<EVENT type="msg" from="x">hi</EVENT>)");
}

// Rows another program wrote with values of the wrong type are passed over by every reader:
// doctor names them instead of leaving them to wait unseen.
TEST_F(PerchCli, DoctorNamesMessagesThatNoReaderTakesForTheirTypes) {
    ASSERT_EQ(run_zib({"setup", "kim"}).exit_code, 0);
    ASSERT_EQ(run_zib({"send", "kim", "x"}, {.stdin_text = "fine"}).exit_code, 0);
    {
        rawsql::Db spool(home.zibery() / "kim" / "spool.db");
        spool.exec("INSERT INTO messages (from_id, body, created_at) VALUES ('y', x'6869', 1)");
        spool.exec(
            "INSERT INTO messages (from_id, body, created_at) VALUES ('y', 'when?', 'noon')");
        // Delivered already: nothing waits for it.
        spool.exec(
            "INSERT INTO messages (from_id, body, created_at, delivered) "
            "VALUES ('y', x'00', 1, 1)");
        // Whole numbers as reals and a lifetime that is no integer: every reader takes it.
        spool.exec(
            "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered, deferred) "
            "VALUES ('z', 'odd', 2, 86400.5, 0.0, 0.0)");
    }

    const auto found = run_zib({"doctor"});
    EXPECT_EQ(found.exit_code, 1);
    EXPECT_NE(found.out.find("PROBLEM: perch kim: its spool "), std::string::npos) << found.out;
    EXPECT_NE(found.out.find(" holds 2 undelivered message(s) with values of the wrong type, "
                             "written by another program; no reader can deliver them\n"),
              std::string::npos)
        << found.out;
    EXPECT_NE(found.out.find("1 problem(s) found; 0 can be repaired with --fix."),
              std::string::npos)
        << found.out;

    // The message that can be read still goes out; the others stay, and so does the report.
    const auto polled = run_zib({"poll", "kim", "--once", "--pulse-interval", "1"});
    EXPECT_EQ(polled.out, "<EVENT type=\"msg\" from=\"x\">fine</EVENT>\n") << polled.err;
    const auto odd = run_zib({"poll", "kim", "--once", "--pulse-interval", "1"});
    EXPECT_EQ(odd.out, "<EVENT type=\"msg\" from=\"z\">odd</EVENT>\n") << odd.err;
    EXPECT_EQ(run_zib({"doctor"}).exit_code, 1);
}

// Mail sent to an id no perch has (misspelt, or not set up yet) waits in a spool without a
// record: `list --all` and `doctor` show it, and nothing removes it; once a perch of that id
// polls, it is shown and the reports end.
TEST_F(PerchCli, MailForAnIdWithoutAPerchIsShownByListAllAndDoctor) {
    ASSERT_EQ(run_zib({"setup", "alice"}).exit_code, 0);
    for (const char* body : {"one", "two"})
        ASSERT_EQ(run_zib({"send", "alcie", "bob"}, {.stdin_text = body}).exit_code, 0);
    // A folder whose spool holds nothing waiting, and one without a spool, are no news.
    ASSERT_EQ(run_zib({"send", "carol", "bob"}, {.stdin_text = "read"}).exit_code, 0);
    ASSERT_TRUE(
        state::spool::take_rows("carol", home.zibery(), state::spool::Rows::All, std::nullopt));
    fs::create_directories(home.zibery() / "empty");
    const std::string line =
        "alcie: 2 message(s) waiting, but no perch has this id (misspelt, "
        "or not set up yet)\n";

    struct Case {
        std::vector<std::string> args;
        bool shows;
    };
    for (const Case& c : {Case{{"list", "--all"}, true}, Case{{"list"}, false},
                          Case{{"list", "--offline"}, false}}) {
        const auto r = run_zib(c.args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out.find(line) != std::string::npos, c.shows) << c.args.back() << r.out;
        EXPECT_EQ(r.out.find("carol"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("empty"), std::string::npos) << r.out;
    }
    EXPECT_EQ(line_of(run_zib({"list", "--all"}).out, "alice").rfind("alice ", 0), 0u);
    // Alone, after the word that no perch is listed.
    {
        testsupport::TempHome other;
        ASSERT_EQ(run_zib({"send", "x", "bob"}, {.stdin_text = "hi"}).exit_code, 0);
        EXPECT_EQ(run_zib({"list", "--all"}).out,
                  "No perches.\nx: 1 message(s) waiting, but no perch has this id (misspelt, or "
                  "not set up yet)\n");
    }

    const std::string problem =
        "PROBLEM: perch alcie: 2 message(s) wait in its spool " +
        (home.zibery() / "alcie" / "spool.db").string() +
        ", but no perch has this id (misspelt, or not set up yet); they are shown once one "
        "polls\n";
    for (const auto& [fix, summary] :
         {std::pair<std::string, std::string>{
              "", "1 problem(s) found; 0 can be repaired with --fix.\n"},
          {"--fix", "Fixed 0 of 1 problem(s); 1 remain.\n"}}) {
        std::vector<std::string> args{"doctor"};
        if (!fix.empty()) args.push_back(fix);
        const auto r = run_zib(args);
        EXPECT_EQ(r.exit_code, 1) << fix;
        EXPECT_EQ(r.out, problem + summary) << fix;
    }
    EXPECT_EQ(state::spool::pending_count("alcie", home.zibery()).value_or(-1), 2);

    const auto polled = run_zib({"poll", "alcie", "--once", "--pulse-interval", "1"});
    EXPECT_NE(polled.out.find(">one</EVENT>"), std::string::npos) << polled.out << polled.err;
    EXPECT_EQ(run_zib({"list", "--all"}).out.find("waiting"), std::string::npos);
    EXPECT_EQ(run_zib({"doctor"}).out.find("alcie: 2"), std::string::npos);
}

}  // namespace

// A perch folder that is a symbolic link is no perch: nothing follows it to where it leads,
// neither into another perch nor out of the state home.
TEST_F(PerchCli, PerchFoldersThatAreLinksAreNotFollowed) {
    ZIB_SKIP_ON_WINDOWS(testsupport::kNoSymlinksUnderWine);
    BackgroundProcess poll({zib, "poll", "wes"});
    ASSERT_TRUE(eventually([&] { return listening("wes", poll.pid()); })) << poll.err();
    fs::create_directory_symlink("wes", home.zibery() / "vic");
    testsupport::TempDir outside;
    testsupport::write_file(outside.path() / "ready", "");
    testsupport::write_file(outside.path() / "inbox" / "a.msg", "mail");
    testsupport::write_file(
        outside.path() / "info.json",
        R"({"zib_id":"out","started":"2026-01-01 00:00:00 PST","mode":"listen",)"
        R"("pid":"BUSY","session_id":"s","state":"listener"})");
    fs::create_directory_symlink(outside.path(), home.zibery() / "out");

    const auto sent = run_zib({"send", "vic", "x"}, {.stdin_text = "through the link"});
    EXPECT_EQ(sent.exit_code, 1) << sent.out;
    EXPECT_TRUE(sent.err.starts_with("SEND-FAILED:vic: ")) << sent.err;
    for (const char* id : {"vic", "out"}) {
        const auto stopped = run_zib({"stop", id});
        EXPECT_EQ(stopped.exit_code, 1) << id;
        EXPECT_NE(stopped.err.find("symbolic link"), std::string::npos) << stopped.err;
        const auto polled = run_zib({"poll", id, "--once", "--pulse-interval", "1"});
        EXPECT_EQ(polled.exit_code, 1) << id;
        EXPECT_NE(polled.err.find("symbolic link"), std::string::npos) << polled.err;
    }
    EXPECT_TRUE(fs::exists(outside.path() / "ready"));
    EXPECT_TRUE(fs::exists(outside.path() / "inbox" / "a.msg"));
    EXPECT_FALSE(fs::exists(outside.path() / "spool.db"));
    // Neither listed as a perch nor stopped by `stop --all`; doctor names them.
    const auto listed = run_zib({"list", "--all"});
    EXPECT_EQ(line_of(listed.out, "vic"), "") << listed.out;
    EXPECT_EQ(line_of(listed.out, "out"), "") << listed.out;
    EXPECT_EQ(run_zib({"stop", "--all"}).exit_code, 0);
    EXPECT_TRUE(fs::exists(outside.path() / "ready"));
    EXPECT_TRUE(fs::exists(outside.path() / "inbox" / "a.msg"));
    const auto doctor = run_zib({"doctor"});
    EXPECT_NE(doctor.out.find("'vic'"), std::string::npos) << doctor.out;
    EXPECT_NE(doctor.out.find("'out'"), std::string::npos) << doctor.out;

    // The poll the link led to saw none of it until `stop --all` stopped it by its own name.
    EXPECT_EQ(poll.wait(20000), 0);
    EXPECT_EQ(poll.rest_of_output(), "");
}

// A spool that is a symbolic link is opened by no command: nothing is written into the database
// it names, and doctor names it.
TEST_F(PerchCli, SpoolsThatAreLinksAreNotFollowed) {
    ZIB_SKIP_ON_WINDOWS(testsupport::kNoSymlinksUnderWine);
    ASSERT_EQ(run_zib({"setup", "sal"}).exit_code, 0);
    testsupport::TempDir outside;
    const fs::path other = outside.path() / "other.db";
    rawsql::Db(other).exec("CREATE TABLE other (x)");
    const fs::path link = home.zibery() / "sal" / "spool.db";
    fs::create_symlink(other, link);

    const auto sent = run_zib({"send", "sal", "x"}, {.stdin_text = "through the link"});
    EXPECT_EQ(sent.exit_code, 1) << sent.out;
    EXPECT_TRUE(sent.err.starts_with("SEND-FAILED:sal: ")) << sent.err;
    EXPECT_NE(sent.err.find("symbolic link"), std::string::npos) << sent.err;
    const auto deferred = run_zib({"send", "sal", "x", "--deferred"}, {.stdin_text = "later"});
    EXPECT_EQ(deferred.exit_code, 1) << deferred.out;
    {
        rawsql::Db db(other);
        EXPECT_EQ(db.texts("SELECT name FROM sqlite_master"), std::vector<std::string>{"other"});
        EXPECT_EQ(db.texts("PRAGMA journal_mode"), std::vector<std::string>{"delete"});
    }
    EXPECT_FALSE(fs::exists(outside.path() / "other.db-wal"));

    for (const auto& args :
         std::vector<std::vector<std::string>>{{"doctor"}, {"doctor", "--fix"}}) {
        const auto doctor = run_zib(args);
        EXPECT_EQ(doctor.exit_code, 1) << args.size();
        EXPECT_NE(doctor.out.find("PROBLEM: perch sal: its spool " + link.string() +
                                  " is a symbolic link"),
                  std::string::npos)
            << doctor.out;
        EXPECT_EQ(doctor.out.find("FIXED"), std::string::npos) << doctor.out;
    }
    EXPECT_TRUE(fs::is_symlink(link));
}

namespace {

// One page in the middle of `db`, its journal folded in first, overwritten with noise.
void damage_middle_page(const fs::path& db) {
    rawsql::Db(db).exec("PRAGMA wal_checkpoint(TRUNCATE)");
    const auto pages = fs::file_size(db) / 4096;
    std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(pages / 2 * 4096));
    std::string noise(4096, '\0');
    std::uint32_t x = 88172645u;
    for (char& c : noise) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = static_cast<char>(x);
    }
    f.write(noise.data(), static_cast<std::streamsize>(noise.size()));
}

// doctor --fix on the damaged spool of a running poll loses nothing that was counted as
// delivered: the poll shows what its listener keeps past the damaged page, and goes on with the
// rebuilt spool; nothing is left only in the damaged copy.
TEST_F(PerchCli, RepairingARunningPollsDamagedSpoolLosesNothing) {
    // A row a page, so the damaged page holds one old message and every other page is sound;
    // few sends, since each is a process start (slow under Wine on a busy machine).
    for (int i = 0; i < 15; ++i)
        ASSERT_EQ(
            run_zib({"send", "s", "x"}, {.stdin_text = "old " + std::string(3000, 'o')}).exit_code,
            0);
    ASSERT_EQ(run_zib({"poll", "s", "--pulse-interval", "2"}).exit_code, 0);
    BackgroundProcess poll({zib, "poll", "s"});
    ASSERT_TRUE(eventually([&] { return listening("s", poll.pid()); })) << poll.err();
    damage_middle_page(home.zibery() / "s" / "spool.db");

    std::vector<std::string> sent;
    const auto send = [&](const std::string& body) {
        const auto r = run_zib({"send", "s", "x"}, {.stdin_text = body});
        EXPECT_EQ(r.out, "SENT:s (live)\n") << r.err;
        sent.push_back(body);
    };
    for (int i = 1; i <= 3; ++i) send("before-" + std::to_string(i));
    const auto fixed = run_zib({"doctor", "--fix"});
    EXPECT_NE(fixed.out.find("FIXED: perch s:"), std::string::npos) << fixed.out;
    for (int i = 1; i <= 3; ++i) send("after-" + std::to_string(i));

    std::map<std::string, int> shown;
    const auto count = [&](const std::string& text) {
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            for (const auto& body : sent)
                if (line == R"(<EVENT type="msg" from="x">)" + body + "</EVENT>") ++shown[body];
    };
    // The stream shows all six while it runs; whatever it had not, the next poll would.
    for (std::size_t i = 0; i < sent.size(); ++i) {
        const auto line = poll.read_line(20000);
        if (!line) break;
        count(*line + "\n");
    }
    poll.stop();
    ASSERT_TRUE(poll.wait(20000).has_value());
    count(poll.rest_of_output());
    count(run_zib({"poll", "s", "--pulse-interval", "3"}).out);
    for (const auto& body : sent) EXPECT_EQ(shown[body], 1) << body;
    EXPECT_EQ(run_zib({"doctor"}).out, "No problems found.\n");
}

}  // namespace
