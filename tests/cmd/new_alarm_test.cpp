/*
 * Tests the new-alarm command: how resolve_body picks a message from positional words, a message
 * file or stdin, how is_msys_mangled flags text shaped like a path the shell rewrote, and how run
 * checks its inputs, appends to the per-agent alarm file and reports. The NewAlarmCommand fixture
 * gives each test a throwaway home and the PST8PDT zone. It feeds stdin through FakeStdin and
 * captures both output streams around na::run. Results are checked by reading the alarm file back
 * through load_with_mtime.
 */
#include "cmd/new_alarm.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>

#include "base/time.hpp"
#include "cmd/alarm_fixture.hpp"
#include "platform/local_time.hpp"
#include "state/zibery.hpp"
#include "support/test_support.hpp"

using testsupport::ScopedTz;

namespace {

namespace fs = std::filesystem;
using alarm_test::FakeStdin;
using cmd::new_alarm::AlarmEntry;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::TempHome;
using testsupport::write_file;
namespace na = cmd::new_alarm;

// ---------------------------------------------------------------- body

TEST(ResolveBody, SourcesAndPrecedence) {
    TempDir dir;
    // The message file holds text with a trailing newline, which the expected body drops.
    const fs::path file = dir.path() / "msg.txt";
    // This path is never created, so reading it fails with the system's "No such file or
    // directory".
    const fs::path missing = dir.path() / "missing.txt";
    // Holds only CR and LF characters, so nothing is left once line breaks are stripped and the
    // file counts as empty.
    const fs::path breaks = dir.path() / "breaks.txt";
    const fs::path spaced = dir.path() / "spaced.txt";
    write_file(file, "from file\n");
    write_file(breaks, "\r\n\n\r");
    // Ends in a tab before CRLF: only the line-break characters are stripped, so the body is "keep
    // \t".
    write_file(spaced, "keep \t\r\n");

    // Precedence shown by the cases: words that are not blank win even over a missing file; blank
    // words fall through to the file; a file beats stdin; stdin is used last. Stdin loses trailing
    // CR/LF but keeps other whitespace ("   \n" gives "   "). Stdin holding only newlines is the
    // same as no body.
    const struct {
        std::vector<std::string> words;
        std::optional<fs::path> file;
        std::string stdin_text;
        std::expected<std::string, std::string> want;
    } cases[] = {
        {{"hello", "world"}, std::nullopt, "", "hello world"},
        {{" hi ", "x"}, std::nullopt, "", " hi  x"},  // the words are not trimmed
        {{}, file, "from stdin", "from file"},
        {{"  "}, file, "", "from file"},
        {{"", ""}, file, "", "from file"},
        {{"words"}, missing, "", "words"},
        {{}, spaced, "", "keep \t"},
        {{},
         breaks,
         "",
         std::unexpected("NEW-ALARM-INVALID: message file " + breaks.string() + " is empty")},
        {{},
         missing,
         "",
         std::unexpected("NEW-ALARM-INVALID: cannot read message file " + missing.string() +
                         ": No such file or directory")},
        {{},
         dir.path(),
         "",
         std::unexpected("NEW-ALARM-INVALID: cannot read message file " + dir.path().string() +
                         ": Is a directory")},
        {{}, std::nullopt, "piped body\r\n\n", "piped body"},
        {{}, std::nullopt, "   \n", "   "},
        {{}, std::nullopt, "line one\nline two\n", "line one\nline two"},
        {{},
         std::nullopt,
         "",
         std::unexpected(std::string("NEW-ALARM-INVALID: no message body. Provide positional "
                                     "args, --message-file <path>, or pipe on stdin."))},
        {{},
         std::nullopt,
         "\n\n",
         std::unexpected(std::string("NEW-ALARM-INVALID: no message body. Provide positional "
                                     "args, --message-file <path>, or pipe on stdin."))},
#ifndef _WIN32  // Windows reads piped bytes that are not UTF-8 in the console's code page
        {{},
         std::nullopt,
         "bad \xff byte",
         std::unexpected(
             std::string("NEW-ALARM-INVALID: stdin read failed: stream did not contain valid "
                         "UTF-8"))},
#endif
    };
    // A fresh FakeStdin per case, so each case reads only its own stdin text.
    for (const auto& c : cases) {
        FakeStdin in(c.stdin_text);
        EXPECT_EQ(na::resolve_body(c.words, c.file, in.fd()), c.want)
            << "words=" << c.words.size() << " file=" << (c.file ? c.file->string() : "-")
            << " stdin=" << c.stdin_text;
    }
}

#ifndef _WIN32  // descriptors of folders and the POSIX error texts of reading them
TEST(ResolveBody, ReadFailuresCarryTheSystemError) {
    TempDir dir;
    const fs::path bad = dir.path() / "bad.txt";
    // "caf\xc3" ends on a UTF-8 lead byte with no continuation byte, so the read fails and the
    // error names the file.
    write_file(bad, "caf\xc3");
    EXPECT_EQ(na::resolve_body({}, bad, -1).error(),
              "NEW-ALARM-INVALID: cannot read message file " + bad.string() +
                  ": stream did not contain valid UTF-8");

    // A directory descriptor handed over as stdin makes the read fail, and the system's text
    // follows "stdin read failed".
    const int dir_fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_fd, 0);
    EXPECT_EQ(na::resolve_body({}, std::nullopt, dir_fd).error(),
              "NEW-ALARM-INVALID: stdin read failed: Is a directory");
    ::close(dir_fd);
}
#endif

// Leading whitespace is skipped before the check, but an uppercase "/C/", backslashes, a digit
// before the colon, a bare "C:" or a bare "/usr" do not match. A drive letter alone is not enough:
// "C:/Users/me/notes" is false while "C:/Users/me/qrt-audit-uat" is true.
TEST(IsMsysMangled, Table) {
    const struct {
        const char* text;
        bool mangled;
    } cases[] = {
        {"/usr/local/bin/foo", true},
        {"/mingw64/bin/bar", true},
        {"/mingw32/bin/bar", true},
        {"/c/Users/x", true},
        {"/d/work", true},
        {"C:/Program Files/Git/qrt-plan-phase 19", true},
        {"D:/Program Files/Git/foo", true},
        {"C:/Users/me/qrt-audit-uat", true},
        {"C:/tmp/kvr:live-foo", true},
        {"c:/x/CLAUDE/y", true},
        {"  /usr/local/bin/foo", true},
        {"\t C:/Program Files/Git/qrt-plan-phase 19", true},
        {" \n/c/Users/x", true},
        {"Check if CI pipeline finished", false},
        {"Review PR #42 before EOD", false},
        {"/qrt-plan-phase 19 --research", false},
        {"//qrt-plan-phase 19", false},
        {"/C/Users/x", false},
        {"c:/program files/git/x", false},
        {"C:/Users/me/notes", false},
        {"C:\\Program Files\\Git\\x", false},
        {"1:/Program Files/Git/x", false},
        {"C:", false},
        {"", false},
        {"/usr", false},
    };
    for (const auto& c : cases) EXPECT_EQ(na::is_msys_mangled(c.text), c.mangled) << c.text;
}

// ---------------------------------------------------------------- the command

class NewAlarmCommand : public ::testing::Test {
  protected:
    // The alarm file for an id lands under this home at pulses/<id>.json, as alarm_file builds it.
    TempHome home;
    // A fixed zone keeps the naive time in AppendsAndConfirms, and the local ISO text in the
    // confirmation, independent of the machine.
    ScopedTz tz{"PST8PDT"};

    struct Result {
        int code;
        std::string out, err;
    };
    // Runs the command with stdin_text as its stdin, capturing stdout and stderr so the exit code
    // and both texts can be checked together.
    Result run(const std::string& id, const std::string& spec, const std::optional<fs::path>& file,
               const std::vector<std::string>& words, const std::string& stdin_text = "") {
        FakeStdin in(stdin_text);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int code = na::run(id, spec, file, words, in.fd());
        std::string out = testing::internal::GetCapturedStdout();
        return {code, out, testing::internal::GetCapturedStderr()};
    }
    fs::path alarm_file(const std::string& id) const {
        return home.home() / "pulses" / (id + ".json");
    }
};

TEST_F(NewAlarmCommand, AppendsAndConfirms) {
    // Sampled before the run, so the due time must be at least this plus 5400 seconds (1h30m).
    const std::int64_t before = base::time::now_epoch_secs_or_stop();
    auto r = run("alice", "+1h30m", std::nullopt, {"check", "the", "build"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    auto entries = na::load_with_mtime(alarm_file("alice")).entries;
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].message, "check the build");
    EXPECT_GE(entries[0].epoch, before + 5400);
    EXPECT_EQ(r.out, fmt::format("NEW-ALARM-SET: alice due {} (in 1h30m)\n",
                                 *platform::local_time::format_local_iso_offset(entries[0].epoch)));

    // A naive time read in PST8PDT: 15:30 PDT (UTC-7) is 22:30Z, which is 1782772200. The second
    // run appends, keeping the first entry ahead of it.
    r = run("alice", "2026-06-29T15:30:00", std::nullopt, {}, "from stdin\n");
    ASSERT_EQ(r.code, 0) << r.err;
    entries = na::load_with_mtime(alarm_file("alice")).entries;
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].message, "check the build");
    EXPECT_EQ(entries[1], (AlarmEntry{1782772200, "from stdin"}));

    // A time already past is accepted: it fires at the poll's next drain.
    r = run("alice", "+-5m", std::nullopt, {"late"});
    ASSERT_EQ(r.code, 0) << r.err;
    // The confirmation line changes its tail for a time that is already past.
    EXPECT_TRUE(r.out.ends_with("(already due; fires at the next poll)\n")) << r.out;
    EXPECT_EQ(na::load_with_mtime(alarm_file("alice")).entries.size(), 3u);
}

// Every case must exit 1, print nothing on stdout, and write one stderr line starting with the
// given prefix.
TEST_F(NewAlarmCommand, RefusalsExitOneAndWriteNothing) {
    TempDir dir;
    const fs::path mangled_file = dir.path() / "m.txt";
    write_file(mangled_file, "C:/Program Files/Git/qrt-plan-phase 19\n");
    const struct {
        std::string id, spec;
        std::optional<fs::path> file;
        std::vector<std::string> words;
        std::string err_prefix;
    } cases[] = {
        {"../x",
         "+30m",
         std::nullopt,
         {"hi"},
         "NEW-ALARM-INVALID: invalid agent_id '../x': must match [A-Za-z0-9_-]{1,64}\n"},
        {"", "+30m", std::nullopt, {"hi"}, "NEW-ALARM-INVALID: invalid agent_id ''"},
        {"a/b", "+30m", std::nullopt, {"hi"}, "NEW-ALARM-INVALID: invalid agent_id 'a/b'"},
        {"alice",
         "+xyz",
         std::nullopt,
         {"hi"},
         "NEW-ALARM-INVALID: unrecognized time spec '+xyz': expected +Nm, +Nh, or +NhMm\n"},
        {"alice", "+30x", std::nullopt, {"hi"}, "NEW-ALARM-INVALID: unrecognized time spec '+30x'"},
        {"alice", "tomorrow", std::nullopt, {"hi"}, "NEW-ALARM-INVALID: unrecognized time spec"},
        {"alice",
         "+9223372036854775807m",
         std::nullopt,
         {"hi"},
         "NEW-ALARM-INVALID: time spec out of range"},
        {"alice", "+30m", std::nullopt, {}, "NEW-ALARM-INVALID: no message body."},
        {"alice", "+30m", dir.path() / "none", {}, "NEW-ALARM-INVALID: cannot read message file "},
        {"alice",
         "+30m",
         std::nullopt,
         {"C:/Program", "Files/Git/qrt-plan-phase", "19"},
         "NEW-ALARM-INVALID: "},
        {"alice", "+30m", std::nullopt, {"/usr/bin/x"}, "NEW-ALARM-INVALID: "},
        {"alice", "+30m", std::nullopt, {"bad \xff"}, "NEW-ALARM-INVALID: "},
    };
    for (const auto& c : cases) {
        const auto r = run(c.id, c.spec, c.file, c.words);
        EXPECT_EQ(r.code, 1) << c.id << " " << c.spec;
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err.starts_with(c.err_prefix)) << r.err;
        EXPECT_TRUE(r.err.ends_with("\n"));
    }
    // No refusal created the file, and "../x" did not escape the pulses folder into home/x.json.
    EXPECT_FALSE(fs::exists(alarm_file("alice")));
    EXPECT_FALSE(fs::exists(home.home() / "x.json"));

    // The mangled refusal points at the transports the shell leaves alone, which work.
    const auto r = run("alice", "+30m", std::nullopt, {"/c/Users/x"});
    EXPECT_NE(r.err.find("--message-file"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("stdin"), std::string::npos) << r.err;
    // The same mangled-looking text is accepted from a message file and from stdin; only
    // positional words are refused for it.
    ASSERT_EQ(run("alice", "+30m", mangled_file, {}).code, 0);
    ASSERT_EQ(run("alice", "+30m", std::nullopt, {}, "/c/Users/x\n").code, 0);
    // Only the two accepted runs above wrote entries, in call order.
    const auto entries = na::load_with_mtime(alarm_file("alice")).entries;
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].message, "C:/Program Files/Git/qrt-plan-phase 19");
    EXPECT_EQ(entries[1].message, "/c/Users/x");
}

TEST_F(NewAlarmCommand, AFailedWriteIsNotReportedAsSuccess) {
    // A folder where the alarm file must go: it can be neither read nor replaced.
    fs::create_directories(alarm_file("alice"));
    // The command must fail instead of replacing a path it cannot read as a file.
    const auto r = run("alice", "+30m", std::nullopt, {"hi"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("NEW-ALARM-ERROR: cannot read alarm file " +
                                  alarm_file("alice").string() + ": "))
        << r.err;
    // The directory is left as it was.
    EXPECT_TRUE(fs::is_directory(alarm_file("alice")));
}

// Each content is unreadable as an alarm list: not JSON, an object instead of an array, a
// truncated array, invalid UTF-8 inside a string, or content after the array.
TEST_F(NewAlarmCommand, RefusesAndKeepsAFileItCannotRead) {
    const struct {
        const char* what;
        std::string content;
    } cases[] = {
        {"garbage", "{not json"},
        {"an object", R"({"epoch": 1, "message": "x"})"},
        {"a truncated array", R"([{"epoch": 1700000000, "message": "keep me"},)"},
        {"not UTF-8", "[{\"epoch\": 1700000000, \"message\": \"\xff\"}]"},
        {"an array and more", "[] []"},
    };
    for (const auto& c : cases) {
        write_file(alarm_file("alice"), c.content);
        const auto r = run("alice", "+30m", std::nullopt, {"hi"});
        EXPECT_EQ(r.code, 1) << c.what;
        EXPECT_EQ(r.out, "") << c.what;
        EXPECT_TRUE(r.err.starts_with("NEW-ALARM-ERROR: cannot read alarm file " +
                                      alarm_file("alice").string() + ": "))
            << c.what << ": " << r.err;
        // A refusal leaves the existing file byte for byte unchanged.
        EXPECT_EQ(read_file(alarm_file("alice")), c.content) << c.what;
    }
}

TEST_F(NewAlarmCommand, ABlankFileOrSkippedElementsAreNoObstacle) {
    // Neither holds an alarm that could fire, so there is nothing to keep.
    for (const std::string content : {"", " \n", R"([{"epoch": 1.5, "message": "x"}])"}) {
        // An empty or whitespace-only file, or an element with a non-integer epoch, reads as no
        // entries, so the new alarm is the only entry.
        write_file(alarm_file("alice"), content);
        const auto r = run("alice", "+30m", std::nullopt, {"hi"});
        ASSERT_EQ(r.code, 0) << r.err;
        const auto entries = na::load_with_mtime(alarm_file("alice")).entries;
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].message, "hi");
    }
}

}  // namespace
