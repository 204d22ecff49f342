// Perch records anyone can write, through the built binary: no command dies of one, the
// listing skips it, doctor names it. And answers nobody can read fail the command.
#include <gtest/gtest.h>

#include <sstream>

#include "state/perch_record.hpp"
#include "state/registry.hpp"
#include "support/perch_fixture.hpp"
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

struct HostileRecord {
    const char* name;
    std::string text;
};

// One test per record: each runs a dozen commands, and under Wine, on a busy machine, all of
// them in one test came near its time limit.
void PrintTo(const HostileRecord& record, std::ostream* os) { *os << record.name; }

class HostileRecords : public BadRecords, public ::testing::WithParamInterface<HostileRecord> {};

TEST_P(HostileRecords, NoCommandDiesOfIt) {
    ASSERT_EQ(run_zib({"setup", "good"}).exit_code, 0);
    const std::vector<std::vector<std::string>> commands = {
        {"list"},           {"list", "--all"},
        {"list-working"},   {"whoami"},
        {"doctor"},         {"stop", "bad"},
        {"setup", "other"}, {"send", "good", "me"},
        {"stop", "--all"},  {"cleanup-session", "sess-none"},
    };
    for (const auto& argv : commands) {
        write_perch("bad", GetParam().text);
        const auto o = run_zib(argv);
        EXPECT_NE(o.exit_code, -1) << argv[0] << " died: " << o.err;
        // The listing skips the record, doctor names it.
        if (argv == std::vector<std::string>{"list", "--all"}) {
            EXPECT_EQ(o.exit_code, 0) << o.err;
            EXPECT_NE(o.out.find("good"), std::string::npos);
            EXPECT_EQ(o.out.find("bad"), std::string::npos) << o.out;
        } else if (argv[0] == "doctor") {
            EXPECT_EQ(o.exit_code, 1);
            EXPECT_NE(o.out.find("PROBLEM: perch bad: its record"), std::string::npos) << o.out;
            EXPECT_NE(o.out.find("malformed"), std::string::npos) << o.out;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    BadRecords, HostileRecords,
    ::testing::Values(HostileRecord{"NumberOutOfRange", record("bad", "1", R"(,"x":1e400)")},
                      HostileRecord{"Pid400Digits", record("bad", std::string(400, '9'))},
                      HostileRecord{
                          "ParentPid400Digits",
                          record("bad", "1", R"(,"parent_pid":)" + std::string(400, '9'))},
                      HostileRecord{"ByteOrderMark", "\xEF\xBB\xBF" + record("bad", "1")},
                      HostileRecord{"DeepNesting", record("bad", "1",
                                                          ",\"x\":" + std::string(100000, '[') +
                                                              std::string(100000, ']'))}),
    [](const ::testing::TestParamInfo<HostileRecord>& info) { return info.param.name; });

TEST_F(BadRecords, AStreamingPollLivesBesideAHostileRecord) {
    write_perch("bad", record("bad", std::string(400, '9'), R"(,"x":1e400)"));
    testsupport::BackgroundProcess poll({testsupport::zib_binary().string(), "poll", "alive"});
    ASSERT_TRUE(testsupport::eventually([&] {
        return state::registry::lookup_pid("alive", home.zibery()) ==
               static_cast<std::uint32_t>(poll.pid());
    })) << poll.err();
    ASSERT_EQ(run_zib({"send", "alive", "me"}, {.stdin_text = "hello"}).exit_code, 0);
    const auto line = poll.read_line(20000);
    ASSERT_TRUE(line.has_value()) << poll.err();
    EXPECT_NE(line->find("hello"), std::string::npos);
    poll.stop();
    EXPECT_EQ(poll.wait(20000), 0) << poll.err();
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

// Whatever a command prints, it has not answered until the answer is written: with its reader
// gone or a full device behind it, a short answer that fails at the end and a long one that
// fails on its way fail the command alike, said once.
TEST_F(BadRecords, CommandsThatCannotWriteFail) {
    struct Way {
        std::vector<std::string> argv;  // the command's words go after these
        std::string said;
    };
    // A pipe whose reader has closed fails a write on every platform.
    std::vector<Way> ways{{{testsupport::built_program(TEST_CHILD_BINARY).string(), "closedout",
                            "run", testsupport::zib_binary().string()},
                           "Cannot write to standard output: "}};
#ifndef _WIN32
    if (fs::exists("/dev/full"))
        ways.push_back(
            {{"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/full", testsupport::zib_binary().string()},
             "Cannot write to standard output: No space left on device"});
#endif
    const auto expect_failure = [&](const std::string& args) {
        for (const auto& way : ways) {
            std::vector<std::string> argv = way.argv;
            std::istringstream words(args);
            for (std::string word; words >> word;) argv.push_back(word);
            const auto r = testsupport::run(argv);
            EXPECT_EQ(r.exit_code, 1) << args << ": " << r.err;
            const auto said = r.err.find(way.said);
            EXPECT_NE(said, std::string::npos) << args << ": " << r.err;
            EXPECT_EQ(r.err.find("Cannot write", said + 1), std::string::npos)
                << "said once: " << r.err;
        }
    };
    ASSERT_EQ(run_zib({"setup", "good"}).exit_code, 0);
    testsupport::write_file(home.home() / "psyches" / "tracked" / "good.md", "## Status\nfine\n");
    for (const std::string args :
         {"list --all", "list", "live list", "live list --all", "live list-psyches",
          "live pick-spec", "live pick-spec --resolve good", "live psyche-download good",
          "live pulse-wait 0", "live stop --all", "list-working"})
        expect_failure(args);

    // Listings far longer than what the output holds back before writing.
    for (int i = 0; i < 120; ++i)
        perchtest::make_perch({.id = "agent-with-a-long-name-" + std::to_string(i),
                               .state = "live",
                               .pid = "\"BUSY\""});
    for (const std::string args : {"list", "list --all", "live list", "live list-psyches"})
        expect_failure(args);
}

}  // namespace
