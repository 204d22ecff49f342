// The change-log reader, the version sentinel and the update notice, on real files and spools.
#include "hooks/version_changelog.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "messaging/message_block.hpp"
#include "state/session_lookup.hpp"
#include "state/spool.hpp"
#include "state/zibery.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace hooks::version_changelog;
using testsupport::read_file;
using testsupport::ScopedEnv;
using testsupport::write_file;

namespace {

// Four sections, newest first, each with a date and one bullet. Between 1.10.9 and 1.10.12 this
// gives three steps, with dates from the 1.10.9 and 1.10.12 headings.
const std::string kFourSections =
    "# Changelog\n\n"
    "## [1.10.12] - 2026-05-18\n\n- twelve\n\n"
    "## [1.10.11] - 2026-05-17\n\n- eleven\n\n"
    "## [1.10.10] - 2026-05-16\n\n- ten\n\n"
    "## [1.10.9] - 2026-05-15\n\n- nine\n";

// Where a change log was read, as the notice names it.
const std::string kLog = "/opt/kvr/1.10.10/CHANGELOG.md";

// Formats each entry's version tuple as X.Y.Z, keeping input order, so tests can compare readable
// strings instead of tuples.
std::vector<std::string> versions_of(const std::vector<ChangelogEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries)
        out.push_back(fmt::format("{}.{}.{}", std::get<0>(e.version), std::get<1>(e.version),
                                  std::get<2>(e.version)));
    return out;
}

// A state home, a plugin folder and the running version, for the check.
struct Check {
    // Members are built in declaration order, so the temp home and the plugin-root variable exist
    // before base is computed from zibery_dir below.
    testsupport::TempHome home;
    testsupport::TempDir plugin;
    // Points the change-log lookup at the empty temp plugin folder; a test writes CHANGELOG.md
    // there when it wants a readable log.
    ScopedEnv root{"CLAUDE_PLUGIN_ROOT", plugin.path().string()};
    // Left empty until running() is called, so the version override is unset by default.
    std::optional<ScopedEnv> version;
    fs::path base = state::zibery::zibery_dir();

    // emplace destroys any earlier override before setting the new one, so calling running twice
    // leaves only the last version in force.
    void running(const std::string& v) { version.emplace("KVR_OVERRIDE_PKG_VERSION", v); }
    std::vector<state::spool::SpoolRow> rows(const std::string& id) {
        // A failed or empty peek reads as no rows, so tests can assert emptiness without handling
        // the error case.
        auto r = state::spool::peek_all(id, base);
        return r ? *r : std::vector<state::spool::SpoolRow>{};
    }
};

}  // namespace

// A plain version is exactly three dot-separated digit runs: no sign, prefix, suffix, pre-release
// tag, whitespace or empty part.
TEST(VersionText, PlainVersionsAndTheirTuples) {
    for (const char* ok : {"0.0.0", "1.10.10", "999.999.999", "4294967295.0.1"})
        EXPECT_TRUE(is_plain_semver(ok)) << ok;
    for (const char* bad : {"", "1.10", "1.10.10.10", "1.10.x", "1.10.10-rc1", "abc.def.ghi",
                            " 1.10.10", "1.10.10 ", "v1.2.3", "1..3", ".1.2", "1.2.", "+1.2.3"}) {
        EXPECT_FALSE(is_plain_semver(bad)) << bad;
        EXPECT_FALSE(parse_semver_tuple(bad)) << bad;
    }
    EXPECT_EQ(parse_semver_tuple("0.0.0"), VersionTuple(0, 0, 0));
    EXPECT_EQ(parse_semver_tuple("1.10.10"), VersionTuple(1, 10, 10));
    // Each component must fit in 32 bits unsigned; 4294967295 is the largest that parses.
    EXPECT_EQ(parse_semver_tuple("4294967295.0.1"), VersionTuple(4294967295u, 0, 1));
    // One past the 32-bit limit still passes the text check but yields no tuple, so callers must
    // handle a plain version without a tuple.
    EXPECT_FALSE(parse_semver_tuple("4294967296.0.1")) << "plain, but no tuple";
}

// A non-empty override wins; an empty or unset variable falls back to the built-in ZIB_VERSION.
TEST(VersionText, CurrentVersionHonoursTheOverride) {
    {
        ScopedEnv v("KVR_OVERRIDE_PKG_VERSION", "1.99.99");
        EXPECT_EQ(current_version(), "1.99.99");
    }
    {
        ScopedEnv v("KVR_OVERRIDE_PKG_VERSION", "");
        EXPECT_EQ(current_version(), ZIB_VERSION);
    }
    ScopedEnv v("KVR_OVERRIDE_PKG_VERSION", std::nullopt);
    EXPECT_EQ(current_version(), ZIB_VERSION);
}

// Trailing spaces, tab, carriage return, no-break space and ideographic space are trimmed, and a
// leading UTF-8 byte-order mark is skipped before matching.
TEST(ChangelogHeading, AcceptedAndRejectedLines) {
    const std::vector<std::tuple<std::string, VersionTuple, std::string>> accepted = {
        {"## [1.10.10] - 2026-05-16", {1, 10, 10}, "2026-05-16"},
        {"## [0.9.3] - 2025-12-01", {0, 9, 3}, "2025-12-01"},
        {"## [1.10.10] - 2026-05-16  ", {1, 10, 10}, "2026-05-16"},
        {"\xEF\xBB\xBF## [1.10.10] - 2026-05-16", {1, 10, 10}, "2026-05-16"},
        {"## [1.10.10] - 2026-05-16\t\r", {1, 10, 10}, "2026-05-16"},
        {"## [1.10.10] - 2026-05-16\u00a0\u3000", {1, 10, 10}, "2026-05-16"},
    };
    for (const auto& [line, version, date] : accepted) {
        const auto h = parse_h2(line);
        ASSERT_TRUE(h) << line;
        EXPECT_EQ(h->first, version) << line;
        EXPECT_EQ(h->second, date) << line;
    }
    // Rejected are: other heading levels, a missing or non-ISO date, an unpadded date, text after
    // the date, Unreleased, link lines, pre-release or short versions, padded brackets, a leading
    // space and a missing space after the dash.
    for (const char* line :
         {"# [1.10.10] - 2026-05-16", "### [1.10.10] - 2026-05-16", "## [1.10.10]", "## ",
          "## [1.10.10] - 2026/05/16", "## [Unreleased]", "## [1.10.10] - 2026-05-16 (yanked)",
          "[1.10.10]: https://example.com/compare/v1.10.9...v1.10.10",
          "## [1.10.10-rc1] - 2026-05-16", "## [1.10] - 2026-05-16", "## [1] - 2026-05-16",
          "## [ 1.10.10 ] - 2026-05-16", " ## [1.10.10] - 2026-05-16", "## [1.10.10] -2026-05-16",
          "## [1.10.10] - 2026-5-16", "## [1.10.10 - 2026-05-16"})
        EXPECT_FALSE(parse_h2(line)) << line;
}

// Sections come out in file order. line is the 1-based line of the heading, and body is the
// following lines up to the next heading, joined by newlines.
TEST(ChangelogParse, SectionsKeepFileOrderAndTheirBodies) {
    const auto entries = parse_changelog(
        "# Changelog\n\n## [1.10.10] - 2026-05-16\n\n- a\n## [1.10.9] - 2026-05-15\n\n- b\n"
        "## [1.10.5] - 2026-05-11\n\n- c\n");
    EXPECT_EQ(versions_of(entries), (std::vector<std::string>{"1.10.10", "1.10.9", "1.10.5"}));

    const auto two = parse_changelog(
        "## [1.0.0] - 2026-01-01\n\n- Bullet one\n- Bullet two\n\n## [0.9.0] - 2025-12-01\n\n- "
        "Older\n");
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].line, 1u);
    EXPECT_EQ(two[0].body, "\n- Bullet one\n- Bullet two\n");
    EXPECT_EQ(two[0].date, "2026-01-01");
    EXPECT_EQ(two[1].line, 6u);
    EXPECT_EQ(two[1].body, "\n- Older");
}

// CRLF becomes LF and the byte-order mark is dropped. Lines that fail parse_h2 are not section
// breaks, so they stay in the body of the section above.
TEST(ChangelogParse, RejectedHeadingsStayInTheBodyAboveAndLineEndsAreNormalised) {
    const auto entries = parse_changelog(
        "\xEF\xBB\xBF## [2.0.0] - 2026-02-02\r\nnew\r\n## [Unreleased]\r\n## [1.0.0] - "
        "2026-01-01 (yanked)\r\nstill two\r\n## [2.0.0] - 2026-01-31\r\ndup");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].line, 1u);
    EXPECT_EQ(entries[0].body, "new\n## [Unreleased]\n## [1.0.0] - 2026-01-01 (yanked)\nstill two");
    // Duplicates are not merged: the second 2.0.0 heading starts its own entry.
    EXPECT_EQ(entries[1].version, VersionTuple(2, 0, 0)) << "a repeated version stays";
    EXPECT_EQ(entries[1].body, "dup");
    // Empty text and text with no valid H2 both give no entries.
    EXPECT_TRUE(parse_changelog("").empty());
    EXPECT_TRUE(parse_changelog("# Title only\n").empty());
}

// sections_between keeps entries with from < version <= to and yields them oldest first, whatever
// the file order.
TEST(ChangelogParse, SectionsBetweenAreOldestFirstWithinTheRange) {
    const auto ascending = parse_changelog(
        "## [1.10.5] - 2026-05-11\n## [1.10.6] - 2026-05-12\n## [1.10.7] - 2026-05-13\n"
        "## [1.10.8] - 2026-05-14\n");
    std::vector<ChangelogEntry> picked;
    for (const ChangelogEntry& e : sections_between(ascending, {1, 10, 5}, {1, 10, 7}))
        picked.push_back(e);
    EXPECT_EQ(versions_of(picked), (std::vector<std::string>{"1.10.6", "1.10.7"}));

    const auto newest_first = parse_changelog(kFourSections);
    picked.clear();
    for (const ChangelogEntry& e : sections_between(newest_first, {1, 10, 9}, {1, 10, 12}))
        picked.push_back(e);
    EXPECT_EQ(versions_of(picked), (std::vector<std::string>{"1.10.10", "1.10.11", "1.10.12"}));
    // A reversed or empty range yields nothing.
    EXPECT_TRUE(sections_between(newest_first, {1, 10, 12}, {1, 10, 9}).empty());
    EXPECT_TRUE(sections_between(newest_first, {1, 10, 10}, {1, 10, 10}).empty());
}

TEST(VersionSentinel, ReadsOnlyAPlainVersion) {
    testsupport::TempHome home;
    const fs::path path = sentinel_path();
    // The sentinel lives directly in the state home under a fixed name.
    EXPECT_EQ(path, home.home() / "last-seen-version.json");
    EXPECT_FALSE(read_sentinel());
    // Each of these is rejected: non-JSON, a missing key, a non-string value, a non-array-object
    // root, or a version that is not plain X.Y.Z.
    for (const char* text :
         {"not json", R"({"other":"x"})", R"({"version":"1.10"})", R"({"version":"abc"})",
          R"({"version":"1.10.10-rc1"})", R"({"version":"1.10.10.10"})",
          R"({"version":"1.2.3; rm -rf ~"})", R"({"version":1})", R"(["1.2.3"])"}) {
        write_file(path, text);
        EXPECT_FALSE(read_sentinel()) << text;
    }
    // Extra keys and whitespace are tolerated as long as "version" holds a plain version.
    write_file(path, "{ \"extra\": true,\n \"version\": \"1.10.10\" }");
    EXPECT_EQ(read_sentinel(), "1.10.10");

    ASSERT_TRUE(write_sentinel("1.2.3"));
    // write_sentinel stores compact JSON with only the version key.
    EXPECT_EQ(read_file(path), R"({"version":"1.2.3"})");
    EXPECT_EQ(read_sentinel(), "1.2.3");
    // No file with .tmp in its name may remain in the home after a write.
    for (const auto& entry : fs::directory_iterator(home.home()))
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
}

// A change log is loaded only when the plugin root is set and non-empty, and CHANGELOG.md there is
// a regular file of valid UTF-8; a 0xFF byte is never valid UTF-8.
TEST(VersionSentinel, ChangelogIsReadOnlyFromARegularUtf8FileUnderThePluginRoot) {
    testsupport::TempDir plugin;
    {
        ScopedEnv root("CLAUDE_PLUGIN_ROOT", std::nullopt);
        EXPECT_FALSE(load_changelog());
    }
    ScopedEnv root("CLAUDE_PLUGIN_ROOT", "");
    EXPECT_FALSE(load_changelog());
    ScopedEnv set("CLAUDE_PLUGIN_ROOT", plugin.path().string());
    EXPECT_FALSE(load_changelog()) << "no file";
    fs::create_directory(plugin.path() / "CHANGELOG.md");
    EXPECT_FALSE(load_changelog()) << "a folder";
    fs::remove(plugin.path() / "CHANGELOG.md");
    write_file(plugin.path() / "CHANGELOG.md", "## [1.0.0] - 2026-01-01\n\xff\n");
    EXPECT_FALSE(load_changelog()) << "not UTF-8";
    write_file(plugin.path() / "CHANGELOG.md", kFourSections);
    const auto log = load_changelog();
    ASSERT_TRUE(log);
    EXPECT_EQ(log->text, kFourSections);
    EXPECT_EQ(log->path, plugin.path() / "CHANGELOG.md");
    EXPECT_EQ(resolve_changelog_path(), plugin.path() / "CHANGELOG.md");
}

// With a readable log and both dates, the block opens with fixed tags in order, then instructions
// for a three-option question that reads the named path.
TEST(NoticeBlock, ReadableLogBlockIsCompleteWithNoPlaceholderLeft) {
    const std::string block =
        build_block_reason("1.10.9", "1.10.10", "2026-05-15", "2026-05-16", 1, kLog);
    const std::string question = "KVR plugin updated v1.10.9 \u2192 v1.10.10. Print changelog?";
    const std::string head =
        "<kvr-version-changelog>\n  <old>1.10.9</old>\n  <new>1.10.10</new>\n"
        "  <old_date>2026-05-15</old_date>\n  <new_date>2026-05-16</new_date>\n"
        "  <step_count>1</step_count>\n"
        "  <changelog_path>/opt/kvr/1.10.10/CHANGELOG.md</changelog_path>\n"
        "  <instructions>\n"
        "Render an AskUserQuestion to confirm whether the user wants to see the changelog for "
        "this KVR plugin update.\n\n";
    EXPECT_EQ(block.substr(0, head.size()), head);
    EXPECT_TRUE(
        block.ends_with("return control to whatever the user was working on before this prompt.\n"
                        "  </instructions>\n</kvr-version-changelog>"));
    for (const std::string& part :
         {std::string("e.g. \"") + question +
              "\" (released 2026-05-15 \u2192 released 2026-05-16).",
          std::string("\"Yes, full changelog\""), std::string("\"Yes, highlights only\""),
          std::string("\"Skip\""),
          std::string("read /opt/kvr/1.10.10/CHANGELOG.md and print every H2 section"),
          std::string("read /opt/kvr/1.10.10/CHANGELOG.md and synthesize"),
          std::string("\"See /opt/kvr/1.10.10/CHANGELOG.md for full detail.\""),
          std::string("Pick 2-5 most impactful"),
          std::string("where 1.10.9 < version <= 1.10.10, verbatim markdown"),
          std::string("  1. \"Yes, full changelog\" \u2014 On selection:")})
        EXPECT_NE(block.find(part), std::string::npos) << part;
    // No brace anywhere means no format placeholder was left unfilled.
    EXPECT_EQ(block.find("{"), std::string::npos);
    // Claude's shell tool has no such variable.
    EXPECT_EQ(block.find("CLAUDE_PLUGIN_ROOT"), std::string::npos);
    // The notice must be classed as informational by the message-block rules.
    EXPECT_TRUE(messaging::message_block::is_informational(block));
}

// step_count is printed as given, even zero. A "(N versions)" note appeared for 5 and 0, but not
// for 1 in the previous test.
TEST(NoticeBlock, StepCountsDatesAndTheUnreadableLog) {
    const std::string five = build_block_reason("1.10.5", "1.10.10", {}, {}, 5, kLog);
    EXPECT_NE(five.find("v1.10.5 \u2192 v1.10.10 (5 versions). Print changelog?\"."),
              std::string::npos);
    EXPECT_NE(five.find("<step_count>5</step_count>"), std::string::npos);
    EXPECT_NE(build_block_reason("1.0.0", "1.0.1", {}, {}, 0, kLog).find("(0 versions)"),
              std::string::npos);
    EXPECT_NE(
        build_block_reason("1.0.0", "1.0.1", {}, {}, 0, kLog).find("<step_count>0</step_count>"),
        std::string::npos);

    // The release-date note needs both dates; with only one, the tags still appear, one of them
    // empty.
    const std::string one_date = build_block_reason("1.0.0", "2.0.0", "a", {}, 1, kLog);
    EXPECT_NE(one_date.find("<old_date>a</old_date>\n  <new_date></new_date>"), std::string::npos);
    EXPECT_EQ(one_date.find("(released"), std::string::npos);

    // With no log path the block says NOT_RESOLVED, leaves both dates empty, tells the reader not
    // to try reading, and swaps the question for a not-available notice.
    const std::string unread = build_block_reason("1.10.9", "1.10.12", {}, {}, 1, std::nullopt);
    for (const char* part :
         {"<changelog_path>NOT_RESOLVED</changelog_path>", "<old_date></old_date>",
          "<new_date></new_date>", "not available", "Do NOT attempt to read",
          "\"Yes, full changelog\"", "\"Yes, highlights only\"", "\"Skip\"",
          "\"KVR plugin updated v1.10.9 \u2192 v1.10.12. Detailed changelog not available right "
          "now.\""})
        EXPECT_NE(unread.find(part), std::string::npos) << part;
    EXPECT_EQ(unread.find("read $CLAUDE_PLUGIN_ROOT/CHANGELOG.md"), std::string::npos);
    EXPECT_EQ(unread.find("{}"), std::string::npos);

    // In every variant the seven tags appear in this order, each found after the previous one.
    for (const auto& block :
         {five, one_date, unread, build_block_reason("1.0.0", "2.0.0", "a", "b", 2, kLog)}) {
        std::size_t at = 0;
        for (const char* tag : {"<old>", "<new>", "<old_date>", "<new_date>", "<step_count>",
                                "<changelog_path>", "<instructions>"}) {
            const auto next = block.find(tag, at);
            ASSERT_NE(next, std::string::npos) << tag;
            at = next;
        }
    }
}

// With no sentinel, the check only records the running version and returns true. A second check at
// the same version also returns true, and nothing is queued.
TEST(VersionPrompt, FirstCheckOnlyRecordsTheVersion) {
    Check c;
    c.running("1.10.12");
    EXPECT_TRUE(version_prompt("alice"));
    EXPECT_EQ(read_sentinel(), "1.10.12");
    EXPECT_TRUE(version_prompt("alice"));
    EXPECT_TRUE(c.rows("alice").empty());
}

// An update returns false, advances the sentinel, and queues one deferred row from
// "version-change". Its body equals the block built with three steps, the two section dates and
// the log's generic path.
TEST(VersionPrompt, AnUpdateQueuesOneDeferredNoticeOnce) {
    Check c;
    write_file(c.plugin.path() / "CHANGELOG.md", kFourSections);
    ASSERT_TRUE(write_sentinel("1.10.9"));
    c.running("1.10.12");

    EXPECT_FALSE(version_prompt("alice"));
    EXPECT_EQ(read_sentinel(), "1.10.12");
    const auto rows = c.rows("alice");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].from_id, "version-change");
    EXPECT_TRUE(rows[0].deferred);
    EXPECT_EQ(rows[0].body,
              build_block_reason("1.10.9", "1.10.12", "2026-05-15", "2026-05-18", 3,
                                 (c.plugin.path() / "CHANGELOG.md").generic_string()));
    // Once the sentinel matches, a repeat check returns true and adds no second row.
    EXPECT_TRUE(version_prompt("alice"));
    EXPECT_EQ(c.rows("alice").size(), 1u);
}

// The traced outcomes: a log with no section in range, or no log, on 1.10.9 to 1.10.12 gives 1.
// 1.9.5 to 1.12.0 without a log gives 3, the minor difference. A major change gives 1. A running
// version too large for a tuple gives 1 but still dates the old version from the log.
TEST(VersionPrompt, StepCountsFromTheLogOrFromTheMinorNumbers) {
    struct Case {
        const char* old;
        const char* now;
        std::optional<std::string> log;  // nothing: unreadable
        std::string step_count;
        bool dated;
    };
    const std::vector<Case> cases = {
        {"1.10.9", "1.10.12", "# Changelog\n\n## [1.9.0] - 2026-01-01\n", "1", false},
        {"1.10.9", "1.10.12", std::nullopt, "1", false},
        {"1.9.5", "1.12.0", std::nullopt, "3", false},
        {"1.10.12", "2.0.0", std::nullopt, "1", false},
        {"1.10.9", "99999999999.0.0", kFourSections, "1", true},
    };
    for (const auto& k : cases) {
        Check c;
        if (k.log) write_file(c.plugin.path() / "CHANGELOG.md", *k.log);
        ASSERT_TRUE(write_sentinel(k.old));
        c.running(k.now);
        EXPECT_FALSE(version_prompt("alice")) << k.old << " " << k.now;
        const auto rows = c.rows("alice");
        ASSERT_EQ(rows.size(), 1u);
        const std::string& body = rows[0].body;
        EXPECT_NE(body.find("<step_count>" + k.step_count + "</step_count>"), std::string::npos)
            << k.old << " -> " << k.now << "\n"
            << body.substr(0, 300);
        EXPECT_EQ(body.find("<old_date></old_date>") == std::string::npos, k.dated) << k.old;
        // Any readable log, even one with no section in range, is named by its generic path;
        // without one the path is NOT_RESOLVED.
        EXPECT_NE(body.find(k.log ? "<changelog_path>" +
                                        (c.plugin.path() / "CHANGELOG.md").generic_string() +
                                        "</changelog_path>"
                                  : std::string("<changelog_path>NOT_RESOLVED")),
                  std::string::npos);
    }
}

// A running build older than the sentinel returns true, leaves the sentinel unchanged and queues
// nothing, so a downgrade never triggers a notice.
TEST(VersionPrompt, AnOlderBuildNeverMovesTheSentinelBack) {
    struct Case {
        const char* seen;
        const char* running;
    };
    for (const Case& k :
         {Case{"1.10.12", "1.10.9"}, Case{"1.12.0", "1.9.5"}, Case{"2.0.0", "1.99.99"}}) {
        Check c;
        write_file(c.plugin.path() / "CHANGELOG.md", kFourSections);
        ASSERT_TRUE(write_sentinel(k.seen));
        c.running(k.running);
        EXPECT_TRUE(version_prompt("alice")) << k.running;
        EXPECT_EQ(read_sentinel(), k.seen);
        EXPECT_TRUE(c.rows("alice").empty()) << k.running;
    }
}

// A pre-release running version is not plain, so the check returns true and touches neither the
// sentinel nor the spool.
TEST(VersionPrompt, NothingIsQueuedForAPreReleaseOrWithoutAUsableSentinel) {
    {
        Check c;
        ASSERT_TRUE(write_sentinel("1.10.9"));
        c.running("1.10.10-rc1");
        EXPECT_TRUE(version_prompt("alice"));
        EXPECT_EQ(read_sentinel(), "1.10.9");
        EXPECT_TRUE(c.rows("alice").empty());
    }
    {
        Check c;
        ASSERT_TRUE(write_sentinel("1.10.9"));
        c.running("1.10.12");
        // Neither readable nor writable: every check is a first check, and none queues.
        fs::remove(sentinel_path());
        fs::create_directories(sentinel_path() / "x");
        EXPECT_TRUE(version_prompt("alice"));
        EXPECT_TRUE(version_prompt("alice"));
        EXPECT_TRUE(c.rows("alice").empty());
    }
}

// Queueing fails, so the check writes a prefixed message to stderr and returns true. It still
// advances the sentinel, so the next check sees no update and does not retry.
TEST(VersionPrompt, AFailedQueueIsReportedAndTheNoticeIsNotTriedAgain) {
    Check c;
    ASSERT_TRUE(write_sentinel("1.10.9"));
    c.running("1.10.12");
    // The Self's spool cannot be opened: a folder where the database would be.
    fs::create_directories(c.base / "alice" / "spool.db");
    testing::internal::CaptureStderr();
    EXPECT_TRUE(version_prompt("alice"));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("version-change: failed to enqueue zib message: ", 0), 0u) << err;
    EXPECT_EQ(read_sentinel(), "1.10.12");
    EXPECT_TRUE(version_prompt("alice"));
}

// The version-remind command rejects a non-plain version with exit code 1 and an error line,
// without creating the sentinel. A plain version is written silently with exit code 0.
TEST(VersionRemind, MovesTheSentinelOnlyToAPlainVersion) {
    testsupport::TempHome home;
    const auto bad = testsupport::run_zib({"version-remind", "not-a-version"});
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_EQ(bad.err, "error: <old version> must match X.Y.Z semver\n");
    EXPECT_FALSE(fs::exists(sentinel_path()));

    const auto ok = testsupport::run_zib({"version-remind", "1.10.9"});
    EXPECT_EQ(ok.exit_code, 0) << ok.err;
    EXPECT_EQ(ok.out, "");
    EXPECT_EQ(read_sentinel(), "1.10.9");
}
