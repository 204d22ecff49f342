// Perch records anyone can write, through the built binary: no command dies of one, the
// listing skips it, doctor names it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "state/perch_record.hpp"
#include "state/registry.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::run_zib;

std::string record(const std::string& id, const std::string& pid, const std::string& extra = "") {
    return R"({"zib_id":")" + id +
           R"(","started":"2026-01-01 00:00:00 PST","mode":"listen","pid":)" + pid +
           R"(,"session_id":"sess-bad","state":"listener")" + extra + "}";
}

class BadRecords : public ::testing::Test {
  protected:
    testsupport::TempHome home;

    void write_perch(const std::string& id, const std::string& text) {
        testsupport::write_file(home.zibery() / id / "info.json", text);
        testsupport::write_file(home.zibery() / id / "ready", "");
    }
};

TEST_F(BadRecords, NoCommandDiesOfAHostileRecord) {
    ASSERT_EQ(run_zib({"setup", "good"}).exit_code, 0);
    const struct {
        const char* what;
        std::string text;
    } records[] = {
        {"number out of range", record("bad", "1", R"(,"x":1e400)")},
        {"400-digit pid", record("bad", std::string(400, '9'))},
        {"400-digit parent pid", record("bad", "1", R"(,"parent_pid":)" + std::string(400, '9'))},
        {"byte-order mark", "\xEF\xBB\xBF" + record("bad", "1")},
        {"deep nesting",
         record("bad", "1", ",\"x\":" + std::string(100000, '[') + std::string(100000, ']'))},
    };
    const std::vector<std::vector<std::string>> commands = {
        {"list"},           {"list", "--all"},
        {"list-working"},   {"whoami"},
        {"doctor"},         {"stop", "bad"},
        {"setup", "other"}, {"send", "good", "me"},
        {"stop", "--all"},  {"cleanup-session", "sess-none"},
    };
    for (const auto& r : records) {
        SCOPED_TRACE(r.what);
        write_perch("bad", r.text);
        const auto listed = run_zib({"list", "--all"});
        EXPECT_EQ(listed.exit_code, 0) << listed.err;
        EXPECT_NE(listed.out.find("good"), std::string::npos);
        EXPECT_EQ(listed.out.find("bad"), std::string::npos) << listed.out;

        const auto doctor = run_zib({"doctor"});
        EXPECT_EQ(doctor.exit_code, 1);
        EXPECT_NE(doctor.out.find("PROBLEM: perch bad: its record"), std::string::npos)
            << doctor.out;
        EXPECT_NE(doctor.out.find("malformed"), std::string::npos) << doctor.out;

        for (const auto& argv : commands) {
            write_perch("bad", r.text);
            const auto o = run_zib(argv);
            EXPECT_NE(o.exit_code, -1) << argv[0] << " died: " << o.err;
        }
    }
}

TEST_F(BadRecords, AStreamingPollLivesBesideAHostileRecord) {
    write_perch("bad", record("bad", std::string(400, '9'), R"(,"x":1e400)"));
    testsupport::BackgroundProcess poll({testsupport::zib_binary().string(), "poll", "alive"});
    ASSERT_TRUE(testsupport::eventually([&] {
        return state::registry::lookup_pid("alive", home.zibery()) ==
               static_cast<std::uint32_t>(poll.pid());
    })) << poll.err();
    ASSERT_EQ(run_zib({"send", "alive", "me"}, {.stdin_text = "hello"}).exit_code, 0);
    const auto line = poll.read_line(10000);
    ASSERT_TRUE(line.has_value()) << poll.err();
    EXPECT_NE(line->find("hello"), std::string::npos);
    poll.signal(SIGTERM);
    EXPECT_EQ(poll.wait(10000), 0) << poll.err();
}

TEST_F(BadRecords, RecordsThatAreNoFilesAreSkippedWithoutBlocking) {
    ASSERT_EQ(run_zib({"setup", "good"}).exit_code, 0);
    fs::create_directories(home.zibery() / "fifo");
    ASSERT_EQ(::mkfifo((home.zibery() / "fifo" / "info.json").c_str(), 0600), 0);
    testsupport::write_file(home.zibery() / "fifo" / "ready", "");
    fs::create_directories(home.zibery() / "zero");
    fs::create_symlink("/dev/zero", home.zibery() / "zero" / "info.json");
    testsupport::write_file(home.zibery() / "zero" / "ready", "");

    const auto listed = run_zib({"list", "--all"});
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_NE(listed.out.find("good"), std::string::npos);
    EXPECT_EQ(listed.out.find("fifo"), std::string::npos);
    EXPECT_EQ(listed.out.find("zero"), std::string::npos);

    const auto doctor = run_zib({"doctor"});
    EXPECT_EQ(doctor.exit_code, 1);
    for (const auto& [id, why] :
         {std::pair{"fifo", "not a regular file"}, std::pair{"zero", "a symbolic link"}})
        EXPECT_NE(
            doctor.out.find(std::string("PROBLEM: perch ") + id + ": its record " +
                            (home.zibery() / id / "info.json").string() + " is unreadable: " + why),
            std::string::npos)
            << doctor.out;
    for (const auto& argv : std::vector<std::vector<std::string>>{
             {"list-working"}, {"whoami"}, {"stop", "--all"}, {"cleanup-session", "x"}})
        EXPECT_NE(run_zib(argv).exit_code, -1) << argv[0];
}

TEST_F(BadRecords, ListEscapesControlCharactersOfRecordTexts) {
    write_perch(
        "esc", record("esc", R"("BUSY")", ",\"cwd\":\"/tmp/\\u001b[31mred\\nnext\\u0007\\u009b\""));
    const auto listed = run_zib({"list"});
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_NE(listed.out.find("/tmp/\\u{1b}[31mred\\nnext\\u{7}\\u{9b}\n"), std::string::npos)
        << listed.out;
    for (const char raw : {'\x1b', '\x07'}) EXPECT_EQ(listed.out.find(raw), std::string::npos);
    EXPECT_EQ(listed.out.find("\xc2\x9b"), std::string::npos);
}

TEST_F(BadRecords, ListThatCannotWriteFails) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    ASSERT_EQ(run_zib({"setup", "good"}).exit_code, 0);
    for (const auto& args : {std::string("list --all"), std::string("list")}) {
        const auto r = testsupport::run({"/bin/sh", "-c", "exec \"$0\" " + args + " >/dev/full",
                                         testsupport::zib_binary().string()});
        EXPECT_EQ(r.exit_code, 1) << args;
        EXPECT_NE(r.err.find("Cannot write to standard output: No space left on device"),
                  std::string::npos)
            << r.err;
    }
}

TEST_F(BadRecords, StopWithoutATargetIsAUsageErrorBothTargetsParseAndAreRefused) {
    const auto none = run_zib({"stop"});
    EXPECT_EQ(none.exit_code, 64);
    EXPECT_TRUE(none.err.starts_with("error: ")) << none.err;
    EXPECT_NE(none.err.find("Usage: zib stop"), std::string::npos) << none.err;
    EXPECT_EQ(none.out, "");

    // An id and --all parse; the command refuses to guess which was meant and stops nothing.
    write_perch("x", record("x", "\"BUSY\""));
    const auto both = run_zib({"stop", "x", "--all"});
    EXPECT_EQ(both.exit_code, 1);
    EXPECT_EQ(both.err, "zib stop: give an <ID> or --all, not both\n");
    EXPECT_EQ(both.out, "");
    EXPECT_TRUE(fs::exists(home.zibery() / "x" / "ready"));
}

}  // namespace
