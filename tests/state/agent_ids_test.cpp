/*
 * Covers a JSON file of agent ids. write_to emits a fixed two-space layout marked version 2.
 * read_from accepts bare-string (version 1) and object (version 2) entries, and reads a missing,
 * unreadable, non-UTF-8 or malformed file as an empty AgentIds, reporting only malformed JSON on
 * stderr. bump_at reads the file, stamps or appends one id, and writes it back. Entries without a
 * usable stamp take the file's modification time, so tests pin it with set_mtime. The ISO-time
 * helpers are checked too.
 */
#include "state/agent_ids.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "platform/file_io.hpp"
#include "support/test_support.hpp"
#ifndef _WIN32
#include "support/forked_children_posix.hpp"
#endif

namespace ids = state::agent_ids;
namespace fs = std::filesystem;
using ids::AgentEntry;
using ids::AgentIds;
using ids::BumpKind;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

using testsupport::ScopedCwd;

namespace {

// Sets the file's modification time to `epoch` seconds.
void set_mtime(const fs::path& path, std::time_t epoch) {
    // sys_seconds counts from the Unix epoch, and from_sys converts it to the file clock that
    // last_write_time takes.
    fs::last_write_time(path, fs::file_time_type::clock::from_sys(
                                  std::chrono::sys_seconds(std::chrono::seconds(epoch))));
}

constexpr std::time_t kMtime = 1614834367;  // 2021-03-04T05:06:07Z
// kMtimeIso is the UTC text for kMtime, the stamp expected for entries that fall back to the
// file's time.
constexpr const char* kMtimeIso = "2021-03-04T05:06:07Z";

// A loose shape check: 20 characters, a dash, a T and a trailing Z, and iso_to_epoch accepts it.
// iso_to_epoch returns 0 when it fails, as IsoTexts shows.
bool is_iso_utc(const std::string& s) {
    return s.size() == 20 && s[4] == '-' && s[10] == 'T' && s.back() == 'Z' &&
           ids::iso_to_epoch(s) > 0;
}

}  // namespace

TEST(AgentIdsWrite, ExactIndentedLayout) {
    TempDir dir;
    const fs::path path = dir.path() / "ids.json";
    // The fields are version, ids and last_used. The value carries 7, but the file written below
    // says version 2.
    const AgentIds two{
        7, {{"alpha", "2026-05-10T14:32:00Z"}, {"beta", "2026-05-09T09:10:00Z"}}, "alpha"};
    ASSERT_TRUE(ids::write_to(path, two).has_value());
    // The layout ends at the closing brace, with no trailing newline.
    EXPECT_EQ(read_file(path), R"({
  "version": 2,
  "ids": [
    {
      "id": "alpha",
      "last_active": "2026-05-10T14:32:00Z"
    },
    {
      "id": "beta",
      "last_active": "2026-05-09T09:10:00Z"
    }
  ],
  "last_used": "alpha"
})");
    const AgentIds back = ids::read_from(path);
    EXPECT_EQ(back.version, 2u);
    EXPECT_EQ(back.ids, two.ids);
    EXPECT_EQ(back.last_used, "alpha");

    // An empty value writes the ids array as [] on one line and last_used as an empty string.
    ASSERT_TRUE(ids::write_to(path, AgentIds{}).has_value());
    EXPECT_EQ(read_file(path), "{\n  \"version\": 2,\n  \"ids\": [],\n  \"last_used\": \"\"\n}");

    // Only the quote, the backslash and controls are escaped.
    ASSERT_TRUE(ids::write_to(path, AgentIds{2, {{"q\"b\\s\x01/\xC3\xA9", "t"}}, ""}).has_value());
    EXPECT_NE(read_file(path).find(R"("id": "q\"b\\s\u0001/)"
                                   "\xC3\xA9\""),
              std::string::npos);

    // Exactly one entry remains in the folder, so the writes leave no side file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(AgentIdsWrite, CreatesMissingFoldersAndReportsFailures) {
    TempDir dir;
    const fs::path deep = dir.path() / "one" / "two" / "ids.json";
    ASSERT_TRUE(ids::write_to(deep, AgentIds{}).has_value());
    EXPECT_TRUE(fs::is_regular_file(deep));

    write_file(dir.path() / "file", "x");
    // A regular file where a folder is needed makes the write fail, and the failure shows in the
    // result.
    EXPECT_FALSE(ids::write_to(dir.path() / "file" / "sub" / "ids.json", AgentIds{}).has_value());
}

TEST(AgentIdsRead, MissingUnreadableAndNonUtf8ReadEmptySilently) {
    TempDir dir;
    fs::create_directories(dir.path() / "folder.json");
    // The lone high byte makes this file invalid UTF-8.
    write_file(dir.path() / "latin1.json", "{\"ids\":[\"caf\xe9\"],\"last_used\":\"x\"}");
    for (const char* name : {"missing.json", "folder.json", "latin1.json"}) {
        testing::internal::CaptureStderr();
        const AgentIds got = ids::read_from(dir.path() / name);
        // None of the three cases writes anything to stderr.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << name;
        EXPECT_EQ(got, AgentIds{}) << name;
        // Even an empty read reports version 2.
        EXPECT_EQ(got.version, 2u);
    }
}

TEST(AgentIdsRead, MalformedJsonIsReportedOnceAndReadsEmpty) {
    TempDir dir;
    const fs::path path = dir.path() / "ids.json";
    write_file(path, "{not valid json");
    testing::internal::CaptureStderr();
    const AgentIds got = ids::read_from(path);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, AgentIds{});
    // The message names the path, ends with the fallback note and stays on one line.
    const std::string prefix = "[agent_ids] malformed JSON at " + path.string() + ": ";
    EXPECT_TRUE(err.starts_with(prefix)) << err;
    EXPECT_TRUE(err.ends_with(" — treating as empty\n")) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

TEST(AgentIdsRead, VersionsAndEntryForms) {
    TempDir dir;
    struct Case {
        std::string text;
        std::uint32_t version;
        std::vector<AgentEntry> entries;
        std::string last_used;
    };
    // Without a version key the file reads as version 1, and bare strings are stamped with the
    // file's time.
    const Case cases[] = {
        {R"({"version":2,"ids":[{"id":"a","last_active":"2026-05-10T14:32:00Z"}],"last_used":"a"})",
         2,
         {{"a", "2026-05-10T14:32:00Z"}},
         "a"},
        {R"({"ids":["one","two"],"last_used":"two"})",
         1,
         {{"one", kMtimeIso}, {"two", kMtimeIso}},
         "two"},
        // Mixed forms; entries without a usable stamp get the file's time; unusable ones drop.
        {R"({"version":2,"ids":["",{"id":"b"},{"id":"c","last_active":""},{"id":"d","last_active":5},)"
         R"({"last_active":"2020-01-01T00:00:00Z"},{"id":""},{"id":7},3,null,[],"b"],"last_used":9})",
         2,
         {{"b", kMtimeIso}, {"c", kMtimeIso}, {"d", kMtimeIso}, {"b", kMtimeIso}},
         ""},
        {R"({"version":"2","ids":{"a":1}})", 1, {}, ""},
        {R"({"version":-1})", 1, {}, ""},
        {R"({"version":1.5})", 1, {}, ""},
        {R"({"version":0})", 0, {}, ""},
        {"[\"a\",\"b\"]", 1, {}, ""},
        {"\"text\"", 1, {}, ""},
        {"null", 1, {}, ""},
    };
    for (const auto& c : cases) {
        const fs::path path = dir.path() / "ids.json";
        write_file(path, c.text);
        // The mtime is set after each write_file, since writing the file changes it.
        set_mtime(path, kMtime);
        testing::internal::CaptureStderr();
        const AgentIds got = ids::read_from(path);
        // None of these forms counts as malformed, so nothing is reported.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.text;
        EXPECT_EQ(got.version, c.version) << c.text;
        EXPECT_EQ(got.ids, c.entries) << c.text;
        EXPECT_EQ(got.last_used, c.last_used) << c.text;
    }
}

// Empty ids are dropped both when read and when written, so a write followed by a read returns the
// same list.
TEST(AgentIdsWrite, EmptyIdsAreLeftOutSoReadAndWriteAgree) {
    TempDir dir;
    const fs::path path = dir.path() / "ids.json";
    for (const char* text : {R"({"version":1,"ids":["","a"],"last_used":"a"})",
                             R"({"version":2,"ids":[{"id":""},{"id":"a"}],"last_used":"a"})"}) {
        write_file(path, text);
        const AgentIds first = ids::read_from(path);
        EXPECT_EQ(first.ids.size(), 1u) << text;
        ASSERT_TRUE(ids::write_to(path, first).has_value());
        EXPECT_EQ(ids::read_from(path).ids, first.ids) << text;
    }
    AgentIds with_empty;
    with_empty.ids = {{"", kMtimeIso}, {"b", kMtimeIso}};
    ASSERT_TRUE(ids::write_to(path, with_empty).has_value());
    EXPECT_EQ(ids::read_from(path).ids, (std::vector<AgentEntry>{{"b", kMtimeIso}}));
    EXPECT_EQ(read_file(path).find(R"("id": "")"), std::string::npos);
}

// Numbers too large to hold, such as 1e400 or 400 nines, make the whole file malformed rather than
// clamping it.
TEST(AgentIdsRead, NumbersOutOfRangeReadAsMalformed) {
    TempDir dir;
    const fs::path path = dir.path() / "ids.json";
    for (const std::string& text :
         {std::string(R"({"version":1e400,"ids":["a"]})"),
          R"({"version":)" + std::string(400, '9') + R"(,"ids":["a"]})"}) {
        write_file(path, text);
        testing::internal::CaptureStderr();
        const AgentIds got = ids::read_from(path);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(got.ids.empty()) << text;
        EXPECT_TRUE(err.starts_with("[agent_ids] malformed JSON at ")) << err;
    }
}

TEST(AgentIdsRead, WhatIsReadWritesBackAndReadsTheSame) {
    TempDir dir;
    for (const char* text : {R"({"version":2,"ids":["",{"id":""},"a",{"id":"b"}],"last_used":""})",
                             R"({"ids":["one","","two"],"last_used":"two"})"}) {
        write_file(dir.path() / "ids.json", text);
        const AgentIds read = ids::read_from(dir.path() / "ids.json");
        ASSERT_TRUE(ids::write_to(dir.path() / "copy.json", read));
        AgentIds again = ids::read_from(dir.path() / "copy.json");
        // The copy reads back as version 2 while a version-1 input reads as 1. Only the version is
        // aligned before comparing everything else.
        again.version = read.version;
        EXPECT_EQ(again, read) << text;
    }
}

TEST(AgentIdsBump, StartIntoMissingFileCreatesIt) {
    TempDir dir;
    const fs::path path = dir.path() / ".claude" / "LIVE_AGENT_IDS.json";
    // bump_at creates the missing .claude folder as well as the file.
    ids::bump_at(path, "alpha", BumpKind::Start);
    const AgentIds got = ids::read_from(path);
    EXPECT_EQ(got.version, 2u);
    ASSERT_EQ(got.ids.size(), 1u);
    EXPECT_EQ(got.ids[0].id, "alpha");
    EXPECT_TRUE(is_iso_utc(got.ids[0].last_active)) << got.ids[0].last_active;
    EXPECT_EQ(got.last_used, "alpha");
    EXPECT_TRUE(read_file(path).starts_with("{\n  \"version\": 2,"));
    // The file has the same layout as write_to, with no trailing newline.
    EXPECT_FALSE(read_file(path).ends_with("\n"));
}

TEST(AgentIdsBump, OnlyStartAndReviveMoveLastUsed) {
    // Each kind runs in a fresh folder after a Start of "first". The second id is appended either
    // way, but only Start and Revive make it last_used.
    const std::pair<BumpKind, bool> kinds[] = {
        {BumpKind::Start, true},    {BumpKind::Revive, true},       {BumpKind::Reattach, false},
        {BumpKind::Commune, false}, {BumpKind::EchoCommune, false},
    };
    for (const auto& [kind, moves] : kinds) {
        TempDir dir;
        const fs::path path = dir.path() / "ids.json";
        ids::bump_at(path, "first", BumpKind::Start);
        ids::bump_at(path, "second", kind);
        const AgentIds got = ids::read_from(path);
        EXPECT_EQ(got.last_used, moves ? "second" : "first") << static_cast<int>(kind);
        ASSERT_EQ(got.ids.size(), 2u);
        EXPECT_EQ(got.ids[1].id, "second");
    }
}

TEST(AgentIdsBump, RestampKeepsPlaceAndOtherStamps) {
    TempDir dir;
    const fs::path path = dir.path() / "ids.json";
    ASSERT_TRUE(ids::write_to(path, AgentIds{2,
                                             {{"a", "2020-01-01T00:00:00Z"},
                                              {"b", "2020-02-02T00:00:00Z"},
                                              {"A", "2020-03-03T00:00:00Z"}},
                                             "b"})
                    .has_value());
    // Restamping finds the id by exact, case-sensitive match and keeps its position. The other
    // stamps are left alone, and Commune does not move last_used.
    ids::bump_at(path, "a", BumpKind::Commune);
    const AgentIds got = ids::read_from(path);
    ASSERT_EQ(got.ids.size(), 3u);
    EXPECT_EQ(got.ids[0].id, "a");
    EXPECT_NE(got.ids[0].last_active, "2020-01-01T00:00:00Z");
    EXPECT_TRUE(is_iso_utc(got.ids[0].last_active));
    EXPECT_EQ(got.ids[1], (AgentEntry{"b", "2020-02-02T00:00:00Z"}));
    EXPECT_EQ(got.ids[2], (AgentEntry{"A", "2020-03-03T00:00:00Z"}));  // case counts
    EXPECT_EQ(got.last_used, "b");
}

TEST(AgentIdsBump, RewritesVersionOneAndReplacesMalformed) {
    TempDir dir;
    const fs::path v1 = dir.path() / "v1.json";
    write_file(v1, R"({"ids":["old","other"],"last_used":"old"})");
    set_mtime(v1, kMtime);
    // Bumping a version-1 file stamps its bare ids with the file's time, writes it back as version
    // 2 and appends the new id at the end.
    ids::bump_at(v1, "new", BumpKind::Revive);
    const AgentIds got = ids::read_from(v1);
    EXPECT_EQ(got.version, 2u);
    ASSERT_EQ(got.ids.size(), 3u);
    EXPECT_EQ(got.ids[0], (AgentEntry{"old", kMtimeIso}));
    EXPECT_EQ(got.ids[1], (AgentEntry{"other", kMtimeIso}));
    EXPECT_EQ(got.ids[2].id, "new");
    EXPECT_EQ(got.last_used, "new");

    const fs::path bad = dir.path() / "bad.json";
    write_file(bad, "{not valid json");
    testing::internal::CaptureStderr();
    // A malformed file is reported once, then replaced by one holding only the new id. Commune
    // leaves last_used empty.
    ids::bump_at(bad, "solo", BumpKind::Commune);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[agent_ids] malformed JSON at "),
              std::string::npos);
    const AgentIds fixed = ids::read_from(bad);
    ASSERT_EQ(fixed.ids.size(), 1u);
    EXPECT_EQ(fixed.ids[0].id, "solo");
    EXPECT_EQ(fixed.last_used, "");
}

TEST(AgentIdsBump, FailedWriteIsSilent) {
    TempDir dir;
    write_file(dir.path() / "file", "x");
    testing::internal::CaptureStderr();
    // A failed write inside bump_at prints nothing and leaves the file in the way untouched.
    ids::bump_at(dir.path() / "file" / "ids.json", "alpha", BumpKind::Start);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(read_file(dir.path() / "file"), "x");
}

#ifndef _WIN32  // fork() children
TEST(AgentIdsBump, ConcurrentStampsFromManyProcessesLoseNoId) {
    TempDir dir;
    const fs::path path = dir.path() / ".claude" / "LIVE_AGENT_IDS.json";
    constexpr int kProcs = 8;
    constexpr int kEach = 12;
    // Eight processes each stamp twelve distinct ids, alternating Start and Commune.
    testsupport::ForkedChildren stampers(kProcs, [&](int p) {
        for (int i = 0; i < kEach; ++i)
            ids::bump_at(path, "p" + std::to_string(p) + "-" + std::to_string(i),
                         i % 2 ? BumpKind::Commune : BumpKind::Start);
        return 0;
    });
    ASSERT_EQ(stampers.wait(), 0);
    const AgentIds got = ids::read_from(path);
    std::map<std::string, int> seen;
    for (const auto& e : got.ids) ++seen[e.id];
    // All 96 ids present and each seen once means no concurrent update overwrote another's.
    EXPECT_EQ(got.ids.size(), static_cast<std::size_t>(kProcs * kEach));
    for (int p = 0; p < kProcs; ++p)
        for (int i = 0; i < kEach; ++i)
            EXPECT_EQ(seen["p" + std::to_string(p) + "-" + std::to_string(i)], 1) << p << "/" << i;
}
#endif

TEST(AgentIdsBump, DefaultPathIsRelativeToTheCurrentFolder) {
    TempDir project;
    // The path is relative, so bump and read resolve against whatever the current folder is.
    // ScopedCwd points it at the temporary project.
    EXPECT_EQ(ids::default_path(), fs::path(".claude/LIVE_AGENT_IDS.json"));
    ScopedCwd cwd(project.path());
    ids::bump("alpha", BumpKind::Start);
    EXPECT_TRUE(fs::is_regular_file(project.path() / ".claude" / "LIVE_AGENT_IDS.json"));
    EXPECT_EQ(ids::read().last_used, "alpha");
}

TEST(AgentIdsTime, IsoTexts) {
    // Empty text, garbage and a time without a zone give 0. An offset is applied, so 16:32 at
    // +02:00 and 07:32 at -07:00 both equal 14:32 UTC, 1778423520.
    const std::pair<std::string, std::int64_t> cases[] = {
        {"", 0},
        {"not-a-timestamp", 0},
        {"2026-05-10T14:32:00Z", 1778423520},
        {"2026-05-10T16:32:00+02:00", 1778423520},
        {"2026-05-10T07:32:00-07:00", 1778423520},
        {"2026-05-10T14:32:00", 0},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(ids::iso_to_epoch(text), want) << text;

    const std::string now = ids::current_iso_utc();
    EXPECT_TRUE(is_iso_utc(now)) << now;
    // The margin of 2 s allows a second boundary between the two clock reads.
    EXPECT_LT(std::llabs(ids::iso_to_epoch(now) - static_cast<std::int64_t>(std::time(nullptr))),
              2);
}

TEST(AgentIdsTime, FileMtime) {
    TempDir dir;
    const fs::path file = dir.path() / "f";
    write_file(file, "");
    set_mtime(file, kMtime);
    EXPECT_EQ(ids::file_mtime_iso(file), kMtimeIso);
    // A missing file gives the text for epoch 0.
    EXPECT_EQ(ids::file_mtime_iso(dir.path() / "missing"), "1970-01-01T00:00:00Z");
    // -86400 is one day before 1970. Where the file system can keep it, the result is clamped to
    // epoch 0.
    set_mtime(file, -86400);
    if (platform::file_io::mtime_epoch(file) != -86400)
        GTEST_SKIP() << "this system keeps no file times before 1970 (Wine)";
    EXPECT_EQ(ids::file_mtime_iso(file), "1970-01-01T00:00:00Z");
}
