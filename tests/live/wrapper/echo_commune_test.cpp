// The summariser's pieces: which transcript lines reach the excerpt, the excerpt's cap, the
// host run's command line, the answer and the brief envelope with its deliveries.
#include "live/wrapper/echo_commune.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/path_text.hpp"
#include "base/time.hpp"
#include "live/wrapper/host_limits.hpp"
#include "platform/local_time.hpp"
#include "platform/spawn.hpp"
#include "support/platform_skip.hpp"
#include "support/test_support.hpp"

namespace {

namespace ec = live::wrapper::echo_commune;
namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

// Fixed cursor for every case in this file: keep_line and extract_excerpt keep only lines stamped
// strictly after this second.
constexpr std::int64_t kLast = 1713600000;  // 2024-04-20T08:00:00Z

// Turns an offset in seconds from the cursor into the UTC ISO text the transcripts carry. The
// optional is dereferenced unchecked, so formatting must succeed for these small offsets. at(0) is
// the cursor's own second and is never kept; at(1) is the first second that is.
std::string at(std::int64_t offset) {
    return *platform::local_time::format_utc_iso(kLast + offset);
}

// Builds one transcript line in the host's shape, with a placeholder uuid and a role that repeats
// the type. Content is any JSON value, so the table can try a string, an array, an object, null
// and a number.
std::string record(std::string_view type, const std::string& stamp, const json& content) {
    return json{{"type", type},
                {"timestamp", stamp},
                {"uuid", "x"},
                {"message", {{"role", type}, {"content", content}}}}
        .dump();
}

json text_item(std::string_view text) { return {{"type", "text"}, {"text", text}}; }
// The id t1 is the same one the tool_result item below answers.
json tool_use() { return {{"type", "tool_use"}, {"id", "t1"}, {"name", "Bash"}, {"input", {}}}; }

// Table-driven: each row is one transcript line and whether the excerpt would take it.
TEST(EchoCommuneKeepLine, WhatTheUserTypedAndWhatTheModelSaidOrThought) {
    struct Row {
        std::string name;
        std::string line;
        bool kept;
    };
    const json tool_result = {{"type", "tool_result"}, {"tool_use_id", "t1"}, {"content", "ok"}};
    // Traced through the rows: a user line is kept when its content is a string, an array of text
    // items, an empty array or an object. It is dropped when any item is a tool_result, when
    // content is null or a number, or when there is no message. An assistant line needs an array
    // holding a text or thinking item; a tool_use beside them does no harm. 10:00:01+02:00 is
    // 08:00:01Z, one second past the cursor, so it is kept; .900Z is still the cursor's second and
    // is dropped.
    const std::vector<Row> rows = {
        {"user text", record("user", at(10), "hello world"), true},
        {"user items", record("user", at(10), json::array({text_item("hi")})), true},
        {"user empty array", record("user", at(10), json::array()), true},
        {"user object", record("user", at(10), json::object()), true},
        {"user tool result", record("user", at(10), json::array({text_item("a"), tool_result})),
         false},
        {"user null content", record("user", at(10), nullptr), false},
        {"user number content", record("user", at(10), 5), false},
        {"user without message", json{{"type", "user"}, {"timestamp", at(10)}}.dump(), false},
        {"assistant text", record("assistant", at(10), json::array({text_item("reply")})), true},
        {"assistant thinking",
         record("assistant", at(10), json::array({tool_use(), {{"type", "thinking"}}})), true},
        {"assistant tool call only", record("assistant", at(10), json::array({tool_use()})), false},
        {"assistant text not in an array", record("assistant", at(10), "reply"), false},
        {"system", record("system", at(10), "started"), false},
        {"no type", json{{"timestamp", at(10)}, {"message", {{"content", "x"}}}}.dump(), false},
        {"not json", "not json", false},
        {"empty line", "", false},
        {"no timestamp", json{{"type", "user"}, {"message", {{"content", "x"}}}}.dump(), false},
        {"timestamp not text",
         json{{"type", "user"}, {"timestamp", kLast + 10}, {"message", {{"content", "x"}}}}.dump(),
         false},
        {"timestamp not a date", record("user", "yesterday", "x"), false},
        {"same second as the cursor", record("user", at(0), "x"), false},
        {"same second with a fraction", record("user", "2024-04-20T08:00:00.900Z", "x"), false},
        {"one second later", record("user", at(1), "x"), true},
        {"later with an offset", record("user", "2024-04-20T10:00:01+02:00", "x"), true},
        {"earlier", record("user", at(-60), "x"), false},
    };
    // r.name labels whichever row fails.
    for (const auto& r : rows) EXPECT_EQ(ec::keep_line(r.line, kLast), r.kept) << r.name;
}

// Each test gets a fresh temporary folder, so an excerpt from an earlier test cannot be read back.
// The echo-input- name is the prefix the host test expects to be cleaned up.
class EchoCommuneExcerpt : public ::testing::Test {
  protected:
    TempDir dir;
    fs::path transcript = dir.path() / "t.jsonl";
    fs::path excerpt = dir.path() / "echo-input-1.jsonl";

    // "first", "middle", "last" 1, 2, 3 s after the cursor, then a turn that only calls a tool.
    void write_four_lines() {
        // Only the fourth, tool-only turn fails keep_line, so three of the four lines are
        // candidates.
        write_file(transcript,
                   record("assistant", at(1), json::array({text_item("first")})) + "\n" +
                       record("assistant", at(2), json::array({text_item("middle")})) + "\n" +
                       record("assistant", at(3), json::array({text_item("last")})) + "\n" +
                       record("assistant", at(4), json::array({tool_use()})) + "\n");
    }
};

// No transcript file at all: the call returns the not-found error and creates no excerpt.
TEST_F(EchoCommuneExcerpt, AMissingTranscriptIsMissingAndWritesNoExcerpt) {
    const auto r = ec::extract_excerpt(transcript, excerpt, kLast, 65536);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, std::errc::no_such_file_or_directory);
    // The not-found code is what makes excerpt_source report SourceMissing, the one case the
    // cursor table below does not bump.
    EXPECT_TRUE(std::holds_alternative<ec::SourceMissing>(ec::excerpt_source(r)));
    EXPECT_FALSE(fs::exists(excerpt));
}

// With a 65536-byte cap all three kept lines fit, and their bytes are copied unchanged in file
// order.
TEST_F(EchoCommuneExcerpt, KeptLinesAreCopiedByteForByteAndTheOldestGiveWayToTheCap) {
    write_four_lines();
    auto r = ec::extract_excerpt(transcript, excerpt, kLast, 65536);
    ASSERT_TRUE(r) << r.error().message;
    std::string text = read_file(excerpt);
    EXPECT_EQ(r->lines, 3u);
    EXPECT_EQ(r->bytes, text.size());
    EXPECT_EQ(r->unreadable, 0u);
    EXPECT_NE(text.find("first"), std::string::npos);
    EXPECT_NE(text.find("last"), std::string::npos);
    EXPECT_EQ(text.find("tool_use"), std::string::npos);
    EXPECT_EQ(text, record("assistant", at(1), json::array({text_item("first")})) + "\n" +
                        record("assistant", at(2), json::array({text_item("middle")})) + "\n" +
                        record("assistant", at(3), json::array({text_item("last")})) + "\n");

    // A cap of 150 keeps the newest lines and drops older ones until the rest fit. "last" survives
    // and "first" does not, and the byte count stays within the cap and equals the file size.
    r = ec::extract_excerpt(transcript, excerpt, kLast, 150);
    ASSERT_TRUE(r);
    text = read_file(excerpt);
    EXPECT_NE(text.find("last"), std::string::npos);
    EXPECT_EQ(text.find("first"), std::string::npos);
    EXPECT_LE(r->bytes, 150u);
    EXPECT_EQ(r->bytes, text.size());

    // One line longer than the cap leaves an empty excerpt, not a cut line.
    r = ec::extract_excerpt(transcript, excerpt, kLast, 20);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->lines, 0u);
    EXPECT_EQ(read_file(excerpt), "");
}

// The good line ends in CRLF but is copied with LF alone. The line with invalid trailing bytes and
// the lone invalid line count as the two unreadable lines. The last record has no final newline
// and is still kept, with one added.
TEST_F(EchoCommuneExcerpt, CrlfEndingsAreStrippedAndInvalidTextIsCountedAndSkipped) {
    const std::string good = record("user", at(5), "caf\xc3\xa9");
    const std::string bad = record("user", at(6), "ok") + "\xff\xfe";
    write_file(transcript, good + "\r\n" + bad + "\n" + "\xc3\n" + record("user", at(7), "end"));
    const auto r = ec::extract_excerpt(transcript, excerpt, kLast, 65536);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->unreadable, 2u);
    EXPECT_EQ(r->lines, 2u);
    EXPECT_EQ(read_file(excerpt), good + "\n" + record("user", at(7), "end") + "\n");
}

// Lines of 1 MiB, 100 KiB and 300 KiB cross the reader's block boundaries. The trailing blank line
// counts as neither kept nor unreadable, since the unreadable count stays zero.
TEST_F(EchoCommuneExcerpt, LongLinesAcrossReadBlocksAndLinesTooLongForTheExcerpt) {
    const std::string a = record("user", at(1), "A");
    const std::string tool_output(1 << 20, 'g');
    const std::string g =
        record("user", at(2), json::array({{{"type", "tool_result"}, {"content", tool_output}}}));
    const std::string b = record("user", at(3), std::string(100 * 1024, 'b'));  // spans blocks
    const std::string h =
        record("assistant", at(4), json::array({text_item(std::string(300 * 1024, 'h'))}));
    const std::string c = record("user", at(5), "C");
    write_file(transcript, a + "\n" + g + "\r\n" + b + "\r\n" + h + "\n" + c + "\n\n");
    // kMaxExcerptBytes is the real cap, so this tests the limits the host run works under.
    const auto r = ec::extract_excerpt(transcript, excerpt, kLast, ec::kMaxExcerptBytes);
    ASSERT_TRUE(r) << r.error().message;
    // The tool result is no part of the excerpt and the turn longer than the excerpt is passed
    // over; neither keeps the older lines out.
    EXPECT_EQ(read_file(excerpt), a + "\n" + b + "\n" + c + "\n");
    EXPECT_EQ(r->lines, 3u);
    EXPECT_EQ(r->unreadable, 0u);
}

// A folder at the transcript path is an I/O error, not a missing file, so per the table below the
// cursor still moves.
TEST_F(EchoCommuneExcerpt, NoRegularFileIsNoTranscript) {
    fs::create_directories(transcript);
    const auto r = ec::extract_excerpt(transcript, excerpt, kLast, 65536);
    ASSERT_FALSE(r);
    EXPECT_TRUE(std::holds_alternative<ec::SourceIoErr>(ec::excerpt_source(r)));
    EXPECT_FALSE(fs::exists(excerpt));
}

// The excerpt's parent is a regular file, so creating the excerpt fails. The error message must
// name the excerpt path.
TEST_F(EchoCommuneExcerpt, AnExcerptThatCannotBeCreatedIsAnIoError) {
    ZIB_SKIP_ON_WINDOWS("Windows reports a path through a regular file as not found");
    write_four_lines();
    // The excerpt's folder is a regular file: the error is not of the not-found kind.
    const auto r = ec::extract_excerpt(transcript, transcript / "x.jsonl", kLast, 65536);
    ASSERT_FALSE(r);
    const auto source = ec::excerpt_source(r);
    ASSERT_TRUE(std::holds_alternative<ec::SourceIoErr>(source));
    EXPECT_NE(std::get<ec::SourceIoErr>(source).message.find("x.jsonl"), std::string::npos);
}

// The tag is the three counts of an ok result followed by a label; missing and io_err report zero
// counts. Only a missing transcript leaves the cursor where it was.
TEST(EchoCommuneSource, TagsAndTheCursorRule) {
    struct Row {
        ec::ExcerptSource source;
        std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::string> tag;
        bool bump;
    };
    const std::vector<Row> rows = {
        {ec::SourceOk{{10, 2, 0}}, {10, 2, 0, "ok"}, true},
        {ec::SourceOk{{100, 5, 1}}, {100, 5, 1, "ok"}, true},
        {ec::SourceMissing{}, {0, 0, 0, "missing"}, false},
        {ec::SourceIoErr{"permission denied"}, {0, 0, 0, "io_err"}, true},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(ec::excerpt_source_tag(r.source), r.tag) << std::get<3>(r.tag);
        EXPECT_EQ(ec::should_bump_cursor(r.source), r.bump) << std::get<3>(r.tag);
    }
}

// Fifteen arguments in a fixed order, each allowed-tools entry separated by a space, and one
// --add-dir per folder. The session id variable is listed for removal from the child's
// environment.
TEST(EchoCommuneHostRun, FifteenArgumentsWorkingFolderAndEnvironment) {
    const auto cmd = ec::build_haiku_command("/tmp/psyche-test-cwd", "/tmp/psyche-test-cwd",
                                             "/tmp/jsonl-parent");
    EXPECT_EQ(cmd.program, "claude");
    EXPECT_EQ(cmd.cwd, fs::path("/tmp/psyche-test-cwd"));
    EXPECT_TRUE(cmd.hide_window);
    const std::vector<std::string> want = {
        "-p",
        "--model",
        "haiku",
        "--effort",
        "low",
        "--output-format",
        "json",
        "--no-session-persistence",
        "--disable-slash-commands",
        "--allowed-tools",
        "Read Grep Glob Bash(git log:*) Bash(git diff:*) Bash(git status)",
        "--add-dir",
        "/tmp/psyche-test-cwd",
        "--add-dir",
        "/tmp/jsonl-parent"};
    EXPECT_EQ(cmd.args, want);
    EXPECT_EQ(cmd.env_remove, std::vector<std::string>{"ZIB_SESSION_ID"});

    // child_env drops each name in env_remove and sets ZIB_ECHO_COMMUNE to 1 whatever the parent
    // had. In the expected list that variable comes last, after the kept pairs in their original
    // order.
    const auto env = ec::child_env(
        {{"PATH", "/bin"}, {"ZIB_SESSION_ID", "s"}, {"ZIB_ECHO_COMMUNE", "0"}, {"HOME", "/h"}},
        cmd);
    const platform::spawn::EnvPairs want_env = {
        {"PATH", "/bin"}, {"HOME", "/h"}, {"ZIB_ECHO_COMMUNE", "1"}};
    EXPECT_EQ(env, want_env);
}

// A positive whole number of seconds is used as it is, capped at 2592000. Unset, zero, negative,
// suffixed, empty and negative-overflow values fall back to 1800, while positive overflow is
// capped.
TEST(EchoCommuneHostRun, TimeLimitFollowsThePsycheRunsSetting) {
    struct Row {
        std::optional<std::string> value;
        long long secs;
    };
    for (const auto& r : std::vector<Row>{{std::nullopt, 1800},
                                          {"45", 45},
                                          {"0", 1800},
                                          {"-5", 1800},
                                          {"12s", 1800},
                                          {"", 1800},
                                          // Clamped: a deadline past the clock's range would
                                          // end every run at once.
                                          {"2592000", 2592000},
                                          {"2592001", 2592000},
                                          {"9300000000", 2592000},
                                          {"99999999999999999999999", 2592000},
                                          {"-99999999999999999999999", 1800}}) {
        // ScopedEnv sets or unsets the variable for one row and restores it when the iteration
        // ends.
        testsupport::ScopedEnv env("ZIB_CLAUDE_TIMEOUT_SECS", r.value);
        EXPECT_EQ(live::wrapper::host_limits::claude_time_limit().count(), r.secs)
            << r.value.value_or("(unset)");
    }
}

// A single JSON object whose result is a string, with is_error not true, yields that string; a
// trailing newline is allowed. Two objects back to back, an array, plain text, empty output,
// is_error true or a numeric result all yield nothing.
TEST(EchoCommuneAnswer, TheResultOfTheOneJsonDocument) {
    struct Row {
        std::string out;
        std::optional<std::string> answer;
    };
    const std::vector<Row> rows = {
        {R"({"type":"result","is_error":false,"result":"<zib:brief>b</zib:brief>"})",
         "<zib:brief>b</zib:brief>"},
        {R"({"type":"result","result":"x","session_id":"s"})"
         "\n",
         "x"},
        {R"({"type":"result","is_error":true,"result":"API Error"})", std::nullopt},
        {R"({"type":"result","result":5})", std::nullopt},
        {R"(["result"])", std::nullopt},
        {"plain text", std::nullopt},
        {"", std::nullopt},
        {R"({"result":"a"}{"result":"b"})", std::nullopt},
    };
    for (const auto& r : rows) EXPECT_EQ(ec::answer_text(r.out), r.answer) << r.out;
}

// Marker names match in any case, pieces come back in order with their whitespace untouched, an
// unclosed marker yields nothing, and other tags inside a piece stay as text.
TEST(EchoCommuneAnswer, BriefContentsAreTheMarkedPiecesInOrder) {
    struct Row {
        std::string answer;
        std::vector<std::string> contents;
    };
    const std::vector<Row> rows = {
        {"<zib:brief>one</zib:brief>", {"one"}},
        {"intro <zib:brief>\n one\n</zib:brief> mid <ZIB:Brief>two</zib:BRIEF> end",
         {"one", "two"}},
        {"<zib:brief></zib:brief><zib:brief>  \n</zib:brief>", {"", ""}},
        {"no markers at all", {}},
        {"<zib:brief>never closed", {}},
        {"<zib:reply>other</zib:reply>", {}},
        {"<zib:brief>a<b>c</zib:brief>", {"a<b>c"}},
    };
    for (const auto& r : rows) EXPECT_EQ(ec::brief_contents(r.answer), r.contents) << r.answer;
}

// One recorded delivery. kind says which callback fired, and from is left empty for psyche
// deliveries, which get no sender.
struct Call {
    std::string kind, target, from, body;
    bool operator==(const Call&) const = default;
};

// Runs dispatch with fixed ids and a fixed timestamp. The first callback records psyche deliveries
// and the second records self deliveries, which also get the sender.
std::vector<Call> dispatch(const std::vector<std::string>& contents, bool forward) {
    std::vector<Call> calls;
    ec::dispatch_commune_markers(
        "agent", "agent-psyche", contents, "2026-05-14T12:00:00+00:00", forward,
        [&](std::string_view t, std::string_view b) {
            calls.push_back({"psyche", std::string(t), "", std::string(b)});
        },
        [&](std::string_view t, std::string_view f, std::string_view b) {
            calls.push_back({"self", std::string(t), std::string(f), std::string(b)});
        });
    return calls;
}

// Only an empty piece is skipped; a single space is delivered. With forwarding on, each piece goes
// first to the psyche and then to the Self with the identical body, so four pieces with one empty
// give six calls.
TEST(EchoCommuneDispatch, PsycheFirstThenTheSelfWhenAskedEmptyContentsSkipped) {
    EXPECT_TRUE(dispatch({""}, true).empty());

    const auto pair = dispatch({"first", "", " ", "second"}, true);
    ASSERT_EQ(pair.size(), 6u);
    const std::vector<std::string> order = {"psyche", "self", "psyche", "self", "psyche", "self"};
    for (std::size_t i = 0; i < pair.size(); ++i) EXPECT_EQ(pair[i].kind, order[i]) << i;
    EXPECT_NE(pair[0].body.find(">first</EVENT>"), std::string::npos);
    EXPECT_NE(pair[2].body.find("> </EVENT>"), std::string::npos);
    EXPECT_NE(pair[4].body.find(">second</EVENT>"), std::string::npos);

    const auto both = dispatch({"hello"}, true);
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0], (Call{"psyche", "agent-psyche", "", both[0].body}));
    EXPECT_EQ(both[1], (Call{"self", "agent", "agent-psyche", both[0].body}));

    const auto only = dispatch({"hello"}, false);
    ASSERT_EQ(only.size(), 1u);
    EXPECT_EQ(only[0].target, "agent-psyche");
    EXPECT_EQ(only[0].body,
              "<EVENT type=\"echo_commune\" from=\"agent-psyche\" "
              "timestamp=\"2026-05-14T12:00:00+00:00\" note=\"Echo commune brief \xE2\x80\x94 "
              "auto-fired\">hello</EVENT>");

    for (const auto& c : dispatch({"delta brief"}, true))
        EXPECT_EQ(c.body.find("ECHO_COMMUNE ("), std::string::npos);
}

// The project folder name replaces slashes, dots and each non-ASCII character with one dash,
// whatever that character's byte length. Paths are compared as UTF-8 text so the check does not
// depend on the platform's path encoding.
TEST(EchoCommuneCommand, TranscriptLivesInTheSelfsProjectFolder) {
    const std::string uuid = "0f8e2c1a-1111-4222-8333-444455556666";
    const struct {
        const char* cwd;
        const char* folder;
    } cases[] = {
        {"/home/u/my.proj", "-home-u-my-proj"},
        // One dash per letter, as the host names it, whatever the folder's letters.
        {"/home/u/proj\xC3\xBC", "-home-u-proj-"},
        {"/home/Zo\xC3\xAB/\xE6\x97\xA5", "-home-Zo---"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(
            base::path_text::to_utf8(ec::transcript_path("/cfg/projects", c.cwd, uuid)),
            base::path_text::to_utf8(fs::path("/cfg/projects") / c.folder / (uuid + ".jsonl")))
            << c.cwd;
}

}  // namespace
