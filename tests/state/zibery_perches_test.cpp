/*
 * Checks the perch helpers against folders written by hand under a temporary home, with each
 * test's paths built from its TempHome's zibery() folder. is_online is tried against every mix of
 * a ready file, an info.json record and the pid in that record. enumerate_perches is expected to
 * list only subfolders whose record parses, keyed by folder name. is_worker_perch is driven by a
 * table of ids, and the commune cursor tests read back the exact text written. The record helper
 * splices a raw pid fragment into otherwise fixed JSON, so both numeric and text pids can be
 * tried.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <string>

#include "platform/this_process.hpp"
#include "state/perch.hpp"
#include "state/perch_record.hpp"
#include "state/perches.hpp"
#include "state/zibery.hpp"
#include "support/test_support.hpp"

namespace zibery = state::zibery;
namespace perch = state::perch;
namespace fs = std::filesystem;
using state::perch_record::InfoJson;
using state::perch_record::PerchState;
using state::perch_record::PidValue;
using testsupport::read_file;
using testsupport::TempHome;
using testsupport::write_file;

namespace {

// pid_json goes into the text unquoted, so callers pass a bare number such as "1" or an already
// quoted string such as "\"BUSY\"". The state is always listener.
std::string record(const std::string& id, const std::string& pid_json) {
    return R"({"zib_id":")" + id +
           R"(","started":"2026-01-01 00:00:00 PST","mode":"listen","pid":)" + pid_json +
           R"(,"session_id":"","state":"listener"})";
}

// A pid that named a process a moment ago and names none now (ended and reaped).
std::uint32_t dead_pid() {
    // Starts a child that exits at once and waits for it, so the returned pid belonged to a real
    // process that has now ended and been reaped.
    testsupport::BackgroundProcess child(
        {testsupport::built_program(TEST_CHILD_BINARY).string(), "exit:0"});
    EXPECT_EQ(child.wait(20000), 0);
    return static_cast<std::uint32_t>(child.pid());
}

}  // namespace

// Online needs the ready file and a record that parses and has a state. A text pid ("BUSY",
// "gone") counts as online whatever it says. A numeric pid must name a live process, so
// 4294967295, 2147483648 (one past the largest signed 32-bit value), 0 and a reaped pid are all
// offline.
TEST(PerchOnline, ReadyFileRecordAndProcess) {
    TempHome th;
    const std::string self = std::to_string(platform::this_process::pid());
    struct Case {
        std::string id;
        bool ready;
        std::optional<std::string> info;
        bool online;
    };
    const Case cases[] = {
        {"self", true, record("self", self), true},
        {"busy", true, record("busy", R"("BUSY")"), true},
        {"any-text", true, record("any-text", R"("gone")"), true},
        {"no-ready", false, record("no-ready", self), false},
        {"max-pid", true, record("max-pid", "4294967295"), false},
        {"int-max-plus", true, record("int-max-plus", "2147483648"), false},
        {"pid-zero", true, record("pid-zero", "0"), false},
        {"dead", true, record("dead", std::to_string(dead_pid())), false},
        // One rule for every caller: a live parent does not make a dead listener online.
        {"dead-live-parent", true,
         R"({"zib_id":"dead-live-parent","started":"s","mode":"m","pid":)" +
             std::to_string(dead_pid()) + R"(,"session_id":"","state":"listener","parent_pid":)" +
             self + "}",
         false},
        {"no-record", true, std::nullopt, false},
        {"garbage", true, "{not valid json", false},
        {"no-state", true,
         R"({"zib_id":"no-state","started":"s","mode":"m","pid":)" + self + R"(,"session_id":""})",
         false},
    };
    // Each case gets its own folder under zibery, so one case's files cannot affect another's
    // result.
    for (const auto& c : cases) {
        const fs::path dir = th.zibery() / c.id;
        fs::create_directories(dir);
        if (c.ready) write_file(dir / "ready", "");
        if (c.info) write_file(dir / "info.json", *c.info);
        EXPECT_EQ(perch::is_online(c.id), c.online) << c.id;
    }
}

// Asking about an unknown id must not create a folder for it, although the zibery folder itself is
// present afterwards.
TEST(PerchOnline, UnknownIdIsOfflineAndCreatesNothing) {
    TempHome th;
    EXPECT_FALSE(perch::is_online("nobody"));
    EXPECT_TRUE(fs::is_directory(th.zibery()));
    EXPECT_FALSE(fs::exists(th.zibery() / "nobody"));
}

// A record produced by InfoJson::create and write_info, rather than typed by hand, must satisfy
// the same online rule once the ready file exists.
TEST(PerchOnline, RecordWrittenThroughInfoJsonIsOnline) {
    TempHome th;
    fs::create_directories(zibery::perch_dir("alpha"));
    const auto info = InfoJson::create("alpha", "listen", platform::this_process::pid(), "",
                                       PerchState::Live, std::nullopt, "/repo/alpha");
    ASSERT_TRUE(state::perch_record::write_info(zibery::info_file("alpha"), info).has_value());
    write_file(zibery::ready_file("alpha"), "");
    EXPECT_TRUE(perch::is_online("alpha"));
}

// Only alpha, beta and gamma have a record that parses. beta is listed even though it is offline.
// The invalid JSON, the record cut to 40 characters, the empty folder, the .registry file and the
// non-UTF-8 folder name are all left out.
TEST(PerchList, ListsEveryFolderWithAReadableRecord) {
    TempHome th;
    write_file(th.zibery() / "alpha" / "info.json", record("alpha", "1"));
    write_file(th.zibery() / "alpha" / "ready", "");
    write_file(th.zibery() / "beta" / "info.json", record("beta", R"("BUSY")"));  // offline
    write_file(th.zibery() / "bad" / "info.json", "{not valid json");
    write_file(th.zibery() / "half" / "info.json", record("half", "1").substr(0, 40));
    fs::create_directories(th.zibery() / "empty");
    write_file(th.zibery() / ".registry", "not a perch");
#ifndef _WIN32  // a folder name that is not UTF-8; Windows names (UTF-16) always read as UTF-8
    write_file(th.zibery() / "caf\xe9" / "info.json", record("latin1", "1"));
#endif
    // The folder name, not the record's zib_id, names the entry.
    write_file(th.zibery() / "gamma" / "info.json", record("renamed", "3"));

    auto listed = state::perches::enumerate_perches();
    ASSERT_TRUE(listed.has_value()) << listed.error();
    auto& list = *listed;
    // Sorted by folder name because the test does not rely on enumeration order.
    std::sort(list.begin(), list.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].first, "alpha");
    EXPECT_EQ(list[1].first, "beta");
    EXPECT_EQ(list[1].second.pid, PidValue::Text("BUSY"));
    EXPECT_EQ(list[2].first, "gamma");
    EXPECT_EQ(list[2].second.zib_id, "renamed");
}

// An empty zibery yields an empty list rather than an error.
TEST(PerchList, EmptyZiberyGivesNothing) {
    TempHome th;
    const auto listed = state::perches::enumerate_perches();
    ASSERT_TRUE(listed.has_value()) << listed.error();
    EXPECT_TRUE(listed->empty());
    EXPECT_TRUE(fs::is_directory(th.zibery()));
}

// By these cases an id is a worker when it has a non-empty prefix, then "-w", then one or more
// digits ending the id. An uppercase W, a missing prefix or digits, and any trailing text after
// the digits all reject it.
TEST(WorkerPerch, IdRule) {
    const std::pair<std::string, bool> cases[] = {
        {"foo-w1", true},     {"bar-w42", true},        {"agent-w0", true},
        {"a-w-w7", true},     {"x-w1-w2", true},        {"foo-w", false},
        {"w1", false},        {"-w1", false},           {"foo-W1", false},
        {"my-widget", false}, {"foo-w1-widget", false}, {"foo-psyche", false},
        {"alpha", false},     {"foo-w1a", false},       {"foo-w 1", false},
        {"", false},
    };
    for (const auto& [id, want] : cases) EXPECT_EQ(zibery::is_worker_perch(id), want) << id;
}

// Each call replaces the file with the plain decimal text of the epoch, negative and zero
// included. Exactly one entry left in the folder means no temporary file survives the write.
TEST(CommuneCursor, WritesPlainDecimalThroughATemporary) {
    TempHome th;
    fs::create_directories(th.zibery() / "self");
    const fs::path cursor = th.zibery() / "self" / ".last-commune-epoch";
    for (const std::int64_t epoch : {std::int64_t{1713600000}, std::int64_t{-5}, std::int64_t{0}}) {
        zibery::write_last_commune_epoch("self", epoch);
        EXPECT_EQ(read_file(cursor), std::to_string(epoch));
    }
    // The time is taken before the call, so the written "now" must lie between it and five seconds
    // later.
    const auto before = static_cast<std::int64_t>(std::time(nullptr));
    zibery::write_last_commune_epoch_now("self");
    const std::int64_t now = std::stoll(read_file(cursor));
    EXPECT_GE(now, before);
    EXPECT_LE(now, before + 5);
    EXPECT_EQ(std::distance(fs::directory_iterator(th.zibery() / "self"), fs::directory_iterator()),
              1);
}

// With no perch folder, both cursor writers do nothing, and neither creates the folder.
TEST(CommuneCursor, MissingPerchFolderWritesNothing) {
    TempHome th;
    zibery::write_last_commune_epoch("ghost", 1713600000);
    zibery::write_last_commune_epoch_now("ghost");
    EXPECT_FALSE(fs::exists(th.zibery() / "ghost"));
}
