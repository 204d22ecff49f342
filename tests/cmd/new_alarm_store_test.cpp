/*
 * Tests the per-target alarm file and the firing of its due entries into the spool. Alarm lists
 * are written with try_write_back and read back with load_with_mtime. drain_due_into_cache spools
 * a TIMED PULSE message from the target to itself for each due entry, then rewrites the file with
 * the entries that remain. The firing tests run under a temporary home with TZ fixed to PST8PDT so
 * the times in message bodies can be predicted. run adds alarms as the new-alarm command would,
 * including from forked writer processes racing a parent that drains.
 */
#include "cmd/new_alarm_store.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <chrono>
#include <ctime>
#include <set>

#include "base/time.hpp"
#include "cmd/alarm_fixture.hpp"
#include "cmd/new_alarm.hpp"
#include "platform/local_time.hpp"
#include "state/spool.hpp"
#include "state/zibery.hpp"
#include "support/test_support.hpp"
#ifndef _WIN32
#include "support/forked_children_posix.hpp"
#endif

using testsupport::ScopedTz;

namespace {

namespace fs = std::filesystem;
using alarm_test::FakeStdin;
using cmd::new_alarm::AlarmEntry;
using testsupport::read_file;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::TempHome;
using testsupport::write_file;
namespace na = cmd::new_alarm;

// ---------------------------------------------------------------- the file

TEST(AlarmFile, WrittenByteForByte) {
    TempDir dir;
    const fs::path path = dir.path() / "alice.json";
    (void)na::try_write_back(path,
                             {{1700000000, "first"}, {-5, "quote \" back \\ nl \n tab \t é ✓"}});
    // The exact layout: a two-space indent, keys in the order epoch then message, and no trailing
    // newline. Quote, backslash, newline and tab are escaped, while UTF-8 such as é and ✓ is
    // written as raw bytes. A negative epoch such as -5 is written signed.
    EXPECT_EQ(read_file(path),
              "[\n"
              "  {\n"
              "    \"epoch\": 1700000000,\n"
              "    \"message\": \"first\"\n"
              "  },\n"
              "  {\n"
              "    \"epoch\": -5,\n"
              "    \"message\": \"quote \\\" back \\\\ nl \\n tab \\t é ✓\"\n"
              "  }\n"
              "]");
    (void)na::try_write_back(path, {});
    // An empty list is written as "[]"; the file is not deleted.
    EXPECT_EQ(read_file(path), "[]");
    // Only the alarm file is left: no temporary remains beside it.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path()))
        names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"alice.json"});
}

TEST(AlarmFile, RoundTripKeepsOrderAndReportsTime) {
    TempDir dir;
    const fs::path path = dir.path() / "alice.json";
    const std::vector<AlarmEntry> entries{{1700000000, "first"}, {1700000100, "second"}};
    (void)na::try_write_back(path, entries);
    const auto loaded = na::load_with_mtime(path);
    EXPECT_EQ(loaded.entries, entries);
    ASSERT_TRUE(loaded.mtime.has_value());
    // The reported time is the file's own last-write time, read when the file is loaded.
    EXPECT_EQ(*loaded.mtime, fs::last_write_time(path));
}

TEST(AlarmFile, UnserialisableListNeverReplacesTheFile) {
    TempDir dir;
    const fs::path path = dir.path() / "alice.json";
    (void)na::try_write_back(path, {{1, "keep me"}});
    const std::string before = read_file(path);
    // The bytes 0xff, and a lone 0xc3 below, are not valid UTF-8. Serialising fails,
    // try_write_back reports no value, and the earlier text stays on disk byte for byte.
    const auto r = na::try_write_back(path, {{1, "keep me"}, {2, "bad \xff utf-8"}});
    EXPECT_FALSE(r.has_value());
    (void)na::try_write_back(path, {{2, "bad \xc3"}});
    EXPECT_EQ(read_file(path), before);
}

TEST(AlarmFile, WriteFailuresCreateNothing) {
    TempDir dir;
    const fs::path path = dir.path() / "no-such-folder" / "alice.json";
    // If the parent folder is missing, the write fails. Neither attempt creates that folder.
    EXPECT_FALSE(na::try_write_back(path, {{1, "x"}}).has_value());
    (void)na::try_write_back(path, {{1, "x"}});
    EXPECT_FALSE(fs::exists(path.parent_path()));
}

TEST(AlarmFile, LoadSkipsWhatIsNotAnAlarm) {
    TempDir dir;
    const fs::path path = dir.path() / "alice.json";

    // A missing file gives no entries and no time. Every unparsable text below gives no entries
    // but does report the file's time.
    auto missing = na::load_with_mtime(dir.path() / "none.json");
    EXPECT_TRUE(missing.entries.empty());
    EXPECT_FALSE(missing.mtime.has_value());

    for (const char* text :
         {"{\"epoch\": 1, \"message\": \"x\"}", "garbage", "[{\"epoch\": 1,", "[] []", "",
          "[{\"epoch\": 1, \"message\": \"bad \xff\"}]", "// c\n[]"}) {
        write_file(path, text);
        const auto loaded = na::load_with_mtime(path);
        EXPECT_TRUE(loaded.entries.empty()) << text;
        EXPECT_TRUE(loaded.mtime.has_value()) << text;
    }

    // Filtering happens per element. An element is kept only if it is an object whose epoch is an
    // integer within int64 and whose message is a string. Fractions, exponent forms, string
    // epochs, missing fields, non-objects and 2^63 are dropped. The limits INT64_MAX and
    // INT64_MIN, extra keys, any key order, and whitespace around the array are all accepted.
    write_file(path,
               " \n[\n"
               "  {\"epoch\": 1, \"message\": \"a\"},\n"
               "  {\"epoch\": 1.5, \"message\": \"fraction\"},\n"
               "  {\"epoch\": 1e3, \"message\": \"exponent\"},\n"
               "  {\"epoch\": 2, \"message\": 3},\n"
               "  {\"epoch\": \"2\", \"message\": \"text epoch\"},\n"
               "  {\"message\": \"no epoch\"},\n"
               "  {\"epoch\": 4},\n"
               "  5, null, [1, \"x\"], \"s\",\n"
               "  {\"epoch\": 9223372036854775808, \"message\": \"too big\"},\n"
               "  {\"epoch\": 9223372036854775807, \"message\": \"max\"},\n"
               "  {\"epoch\": -9223372036854775808, \"message\": \"min\"},\n"
               "  {\"message\": \"c\", \"note\": true, \"epoch\": 3}\n"
               "]\n\t");
    const auto loaded = na::load_with_mtime(path);
    const std::vector<AlarmEntry> want{{1, "a"}, {INT64_MAX, "max"}, {INT64_MIN, "min"}, {3, "c"}};
    EXPECT_EQ(loaded.entries, want);

    // A folder where the file should be: unreadable, so empty, with its time.
    const auto folder = na::load_with_mtime(dir.path());
    EXPECT_TRUE(folder.entries.empty());
    EXPECT_TRUE(folder.mtime.has_value());
}

TEST(NextPulseEpoch, SmallestStrictlyAfterNow) {
    const std::int64_t now = base::time::now_epoch_secs_or_stop();
    // The smallest epoch strictly after now. Of now+9999, now-10 and now+500 the answer is
    // now+500. If every entry is past, or the list is empty, there is none. INT64_MAX counts as a
    // pending time.
    EXPECT_EQ(na::next_pulse_epoch({{now + 9999, "c"}, {now - 10, "a"}, {now + 500, "b"}}),
              now + 500);
    EXPECT_EQ(na::next_pulse_epoch({{now - 10, "a"}, {now - 5, "b"}}), std::nullopt);
    EXPECT_EQ(na::next_pulse_epoch({}), std::nullopt);
    EXPECT_EQ(na::next_pulse_epoch({{INT64_MIN, "a"}, {INT64_MAX, "b"}}), INT64_MAX);
    // An entry due exactly now is due, not pending (allowing for a tick of the clock).
    const std::int64_t before = base::time::now_epoch_secs_or_stop();
    const auto next = na::next_pulse_epoch({{before, "now"}, {before + 100, "later"}});
    EXPECT_EQ(next, before + 100);
}

// ---------------------------------------------------------------- firing

class AlarmFiring : public ::testing::Test {
  protected:
    TempHome home;
    ScopedTz tz{"PST8PDT"};
    const std::string target = "alice";
    // Each target has one alarm file in the pulse directory, named after it with .json.
    fs::path alarm_file() const { return state::zibery::pulse_dir() / (target + ".json"); }
    std::vector<state::spool::SpoolRow> rows() const {
        auto r = state::spool::peek_all(target, state::zibery::zibery_dir());
        // If the spool cannot be read, the current test is marked failed and an empty list is
        // returned, so the size checks that follow still run.
        EXPECT_TRUE(r.has_value());
        return r ? *r : std::vector<state::spool::SpoolRow>{};
    }
    std::vector<AlarmEntry> load_cache() const { return na::load_with_mtime(alarm_file()).entries; }
};

TEST_F(AlarmFiring, FireEntrySpoolsATimedPulseFromTheTargetToItself) {
    // Midsummer: the C runtime of Windows knows only the old US daylight dates for a TZ value.
    const std::int64_t due = 1782747000;  // 2026-06-29T08:30:00-07:00
    const std::int64_t before = base::time::now_epoch_secs_or_stop();
    EXPECT_TRUE(na::fire_entry({due, "stand-up <now> & \"go\""}, target));
    const std::int64_t after = base::time::now_epoch_secs_or_stop();
    const auto spooled = rows();
    ASSERT_EQ(spooled.size(), 1u);
    EXPECT_EQ(spooled[0].from_id, target);
    const std::string head = "TIMED PULSE (target=2026-06-29T08:30:00-07:00; fired=";
    ASSERT_TRUE(spooled[0].body.starts_with(head)) << spooled[0].body;
    // 25 characters are exactly one local ISO time with offset, as in "2026-06-29T08:30:00-07:00".
    // The fired time may fall on either side of a clock tick, so either reading is accepted.
    const std::string fired = spooled[0].body.substr(head.size(), 25);
    EXPECT_TRUE(fired == *platform::local_time::format_local_iso_offset(before) ||
                fired == *platform::local_time::format_local_iso_offset(after))
        << fired;
    // After the fired time comes "): ", then the message verbatim, with <, & and quotes unescaped.
    EXPECT_EQ(spooled[0].body.substr(head.size() + 25), "): stand-up <now> & \"go\"");
    // Firing also marks the target's perch as having messages.
    EXPECT_TRUE(fs::exists(state::zibery::zibery_dir() / target / ".has-messages"));
}

TEST_F(AlarmFiring, DueBefore1970FormatsFromTheSignedValue) {
    EXPECT_TRUE(na::fire_entry({-3600, "old"}, target));
    const auto spooled = rows();
    ASSERT_EQ(spooled.size(), 1u);
    // -3600 is 23:00 UTC on 1969-12-31. At -08:00 that is 15:00, so the formatting must handle a
    // signed value below zero.
    EXPECT_TRUE(spooled[0].body.starts_with("TIMED PULSE (target=1969-12-31T15:00:00-08:00; "))
        << spooled[0].body;
}

TEST_F(AlarmFiring, FireExpiredInlineFiresOnlyWhatIsDue) {
    const std::int64_t now = base::time::now_epoch_secs_or_stop();
    const auto outcome =
        na::fire_expired_inline({{now - 60, "past"}, {now + 3600, "future"}}, target);
    EXPECT_EQ(outcome.fired, 1u);
    EXPECT_EQ(outcome.remaining, (std::vector<AlarmEntry>{{now + 3600, "future"}}));
    const auto spooled = rows();
    ASSERT_EQ(spooled.size(), 1u);
    EXPECT_TRUE(spooled[0].body.ends_with("): past"));
}

TEST_F(AlarmFiring, DrainOfAnEmptyCacheTouchesNothing) {
    std::vector<AlarmEntry> cache;
    // With nothing cached there is no work. Neither the alarm file nor the target's perch folder
    // may be created.
    na::drain_due_into_cache(cache, target, alarm_file());
    EXPECT_TRUE(cache.empty());
    EXPECT_FALSE(fs::exists(alarm_file()));
    EXPECT_FALSE(fs::exists(state::zibery::zibery_dir() / target));
}

TEST_F(AlarmFiring, DrainFiresDueEntriesAndRewritesTheFile) {
    const std::int64_t now = base::time::now_epoch_secs_or_stop();
    (void)na::try_write_back(alarm_file(), {{now - 5, "fire-me"}, {now + 7200, "stay"}});
    auto cache = load_cache();
    na::drain_due_into_cache(cache, target, alarm_file());

    // The cache is rewritten to what stays, and the file now holds the same list.
    EXPECT_EQ(cache, (std::vector<AlarmEntry>{{now + 7200, "stay"}}));
    EXPECT_EQ(na::load_with_mtime(alarm_file()).entries, cache);
    const std::string text = read_file(alarm_file());
    EXPECT_NE(text.find("stay"), std::string::npos);
    EXPECT_EQ(text.find("fire-me"), std::string::npos);
    const auto spooled = rows();
    ASSERT_EQ(spooled.size(), 1u);
    EXPECT_EQ(spooled[0].from_id, target);
    EXPECT_TRUE(spooled[0].body.starts_with("TIMED PULSE (target="));
    EXPECT_TRUE(spooled[0].body.ends_with("): fire-me"));

    // The last one firing leaves "[]" behind, not a missing file.
    cache = {{now - 1, "stay"}};
    (void)na::try_write_back(alarm_file(), cache);
    na::drain_due_into_cache(cache, target, alarm_file());
    EXPECT_TRUE(cache.empty());
    EXPECT_EQ(read_file(alarm_file()), "[]");
    EXPECT_EQ(rows().size(), 2u);
}

TEST_F(AlarmFiring, TraceLinesOnlyWhenTracing) {
    const std::int64_t now = base::time::now_epoch_secs_or_stop();
    const std::vector<AlarmEntry> entries{{now - 5, "fire \"me\""}, {now + 7200, "stay"}};
    (void)na::try_write_back(alarm_file(), entries);
    auto cache = entries;
    testing::internal::CaptureStderr();
    na::drain_due_into_cache(cache, target, alarm_file());
    // With KVR_TRACE unset, a drain that fires prints nothing.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    ScopedEnv trace("KVR_TRACE", "1");
    std::vector<AlarmEntry> empty;
    testing::internal::CaptureStderr();
    na::drain_due_into_cache(empty, target, alarm_file());
    // With tracing on, an empty cache prints only the call line and the early-return line.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[DRAIN-DEBUG] called with 0 entries\n"
              "[DRAIN-DEBUG] cache empty, returning early\n");

    (void)na::try_write_back(alarm_file(), entries);
    cache = entries;
    testing::internal::CaptureStderr();
    na::drain_due_into_cache(cache, target, alarm_file());
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string due = *platform::local_time::format_local_iso_offset(now - 5);
    const std::string listed =
        fmt::format("entries: [({}, \"fire \\\"me\\\"\"), ({}, \"stay\")]\n", now - 5, now + 7200);
    EXPECT_TRUE(err.starts_with("[DRAIN-DEBUG] called with 2 entries\n[DRAIN-DEBUG] now_secs()="))
        << err;
    EXPECT_NE(err.find(listed), std::string::npos) << err;
    EXPECT_TRUE(
        err.ends_with(fmt::format("[FIRE] epoch={} target={} message=fire \"me\"\n"
                                  "[FIRE] spooled to alice\n"
                                  "[DRAIN-DEBUG] fired=1, remaining=1\n",
                                  now - 5, due)))
        << err;
}

TEST_F(AlarmFiring, DrainWithNothingDueLeavesTheFileUntouched) {
    const std::int64_t now = base::time::now_epoch_secs_or_stop();
    (void)na::try_write_back(alarm_file(), {{now + 600, "later"}, {now + 7200, "much later"}});
    // Whole seconds: file systems keep times at different precisions.
    const auto old_time = std::chrono::floor<std::chrono::seconds>(
        fs::file_time_type::clock::now() - std::chrono::hours(24));
    // The file's time is set back one day. If the drain wrote anything, the time would change.
    fs::last_write_time(alarm_file(), old_time);
    const std::string before = read_file(alarm_file());
    auto cache = load_cache();
    const auto cache_before = cache;

    na::drain_due_into_cache(cache, target, alarm_file());
    EXPECT_EQ(cache, cache_before);
    EXPECT_EQ(fs::last_write_time(alarm_file()), old_time);
    EXPECT_EQ(read_file(alarm_file()), before);
    EXPECT_TRUE(rows().empty());
}

// The cache is loaded, then run adds an alarm due in 30 minutes. The drain must read the file
// again: it fires fire-me once and keeps "added later", and the cache ends equal to the disk.
TEST_F(AlarmFiring, DrainKeepsAnEntryAddedAfterTheCacheWasLoaded) {
    const std::int64_t now = base::time::now_epoch_secs_or_stop();
    (void)na::try_write_back(alarm_file(), {{now - 5, "fire-me"}});
    auto cache = load_cache();
    // new-alarm appends while the poll still holds the old cache.
    FakeStdin no_stdin("");
    testing::internal::CaptureStdout();
    ASSERT_EQ(na::run(target, "+30m", std::nullopt, {"added", "later"}, no_stdin.fd()), 0);
    testing::internal::GetCapturedStdout();

    na::drain_due_into_cache(cache, target, alarm_file());
    const auto on_disk = na::load_with_mtime(alarm_file()).entries;
    ASSERT_EQ(on_disk.size(), 1u);
    EXPECT_EQ(on_disk[0].message, "added later");
    EXPECT_EQ(cache, on_disk);
    EXPECT_EQ(rows().size(), 1u);
}

TEST_F(AlarmFiring, EntryWhoseSpoolWriteFailedStaysForTheNextTry) {
    const std::int64_t now = base::time::now_epoch_secs_or_stop();
    const std::vector<AlarmEntry> entries{{now - 5, "retry me"}, {now + 7200, "stay"}};
    (void)na::try_write_back(alarm_file(), entries);
    auto cache = load_cache();
    // A plain file where the perch folder must go: the spool cannot be opened.
    const fs::path blocker = state::zibery::zibery_dir() / target;
    // With a plain file where the perch folder should go, the spool write fails. The drain logs
    // the error and keeps the due entry in both the cache and the file.
    write_file(blocker, "not a folder");

    testing::internal::CaptureStderr();
    na::drain_due_into_cache(cache, target, alarm_file());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err.starts_with("[FIRE-ERROR] spool write failed for alice: ")) << err;
    EXPECT_EQ(cache, entries);
    EXPECT_EQ(na::load_with_mtime(alarm_file()).entries, entries);

    fs::remove(blocker);
    // Once the blocker is removed, the next drain fires the kept entry exactly once.
    na::drain_due_into_cache(cache, target, alarm_file());
    EXPECT_EQ(cache, (std::vector<AlarmEntry>{{now + 7200, "stay"}}));
    EXPECT_EQ(na::load_with_mtime(alarm_file()).entries, cache);
    const auto spooled = rows();
    ASSERT_EQ(spooled.size(), 1u);
    EXPECT_TRUE(spooled[0].body.ends_with("): retry me"));
}

TEST_F(AlarmFiring, AnAlarmWhoseFileCannotBeRewrittenFiresOnce) {
    const std::int64_t now = base::time::now_epoch_secs_or_stop();
    const std::vector<AlarmEntry> entries{{now - 5, "once"}, {now + 7200, "stay"}};
    // A name so long that no temporary name beside it is allowed: the file reads, but every
    // replacement of it fails (whoever runs the test, root included).
    const fs::path file = state::zibery::pulse_dir() / (std::string(245, 'a') + ".json");
    write_file(file, *na::alarms_text(entries));
    const auto load = [&] { return na::load_with_mtime(file).entries; };

    // Each drain starts from a fresh cache, as a new poll would.
    for (int poll = 0; poll < 3; ++poll) {
        auto cache = load();
        testing::internal::CaptureStderr();
        na::drain_due_into_cache(cache, target, file);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(cache, (std::vector<AlarmEntry>{{now + 7200, "stay"}})) << poll;
        if (poll == 0) {
            EXPECT_TRUE(
                err.starts_with("[FIRE-ERROR] cannot rewrite alarm file " + file.string() + ": "))
                << err;
        }
    }
    EXPECT_EQ(na::load_with_mtime(file).entries, entries);
    EXPECT_EQ(rows().size(), 1u);

    // Once the file can be rewritten (here: the same file under a shorter name), the fired
    // entry leaves it and the record goes.
    fs::rename(file, alarm_file());
    auto cache = load_cache();
    na::drain_due_into_cache(cache, target, alarm_file());
    EXPECT_EQ(load_cache(), (std::vector<AlarmEntry>{{now + 7200, "stay"}}));
    // Once the rewrite succeeds, the fired entry leaves the file and the fired record is gone.
    // Nothing fires again.
    EXPECT_FALSE(fs::exists(na::fired_record_path(target)));
    EXPECT_EQ(rows().size(), 1u);

    // An identical alarm set afterwards is a new one and fires.
    (void)na::try_write_back(alarm_file(), {{now - 5, "once"}});
    cache = load_cache();
    na::drain_due_into_cache(cache, target, alarm_file());
    EXPECT_EQ(rows().size(), 2u);
}

TEST_F(AlarmFiring, DrainFollowsTheFileNotAStaleCache) {
    // Another drain already fired the entry: the file no longer holds it, so it must not
    // fire a second time from this cache.
    const std::int64_t now = base::time::now_epoch_secs_or_stop();
    std::vector<AlarmEntry> cache{{now - 5, "already fired"}};
    (void)na::try_write_back(alarm_file(), {{now + 600, "pending"}});
    // The due entry in the cache is absent from the file, so nothing is spooled. The cache is
    // replaced by the file's pending entry.
    na::drain_due_into_cache(cache, target, alarm_file());
    EXPECT_TRUE(rows().empty());
    EXPECT_EQ(cache, (std::vector<AlarmEntry>{{now + 600, "pending"}}));
}

#ifndef _WIN32  // fork() children
TEST_F(AlarmFiring, ConcurrentAddsAndDrainsLoseAndDoubleNothing) {
    // 6 writers each add 8 alarms, 48 in all. "+-1m" makes each one due at once, so adds and
    // drains race the whole time.
    constexpr int kWriters = 6;
    constexpr int kEach = 8;
    testsupport::ForkedChildren writers(kWriters, [&](int w) {
        const int devnull = ::open("/dev/null", O_RDWR);
        ::dup2(devnull, STDOUT_FILENO);
        int failures = 0;
        for (int i = 0; i < kEach; ++i) {
            // Already due: the draining parent fires them as they arrive.
            const std::string msg = fmt::format("w{}-{}", w, i);
            failures += na::run(target, "+-1m", std::nullopt, {msg}, devnull) != 0;
        }
        return failures == 0 ? 0 : 1;
    });
    // The parent plays the poll: reload, drain, again, until every writer is done.
    while (!writers.ended()) {
        auto cache = load_cache();
        na::drain_due_into_cache(cache, target, alarm_file());
    }
    EXPECT_EQ(writers.failures(), 0);
    auto cache = load_cache();
    // One last drain after all writers end, to fire whatever arrived after the loop's final pass.
    na::drain_due_into_cache(cache, target, alarm_file());

    EXPECT_EQ(read_file(alarm_file()), "[]");
    std::multiset<std::string> fired;
    // The message is what follows the first "): ". Compared as multisets, a missing alarm or one
    // fired twice would both show up.
    for (const auto& row : rows()) fired.insert(row.body.substr(row.body.find("): ") + 3));
    std::multiset<std::string> want;
    for (int w = 0; w < kWriters; ++w)
        for (int i = 0; i < kEach; ++i) want.insert(fmt::format("w{}-{}", w, i));
    EXPECT_EQ(fired, want);
}
#endif

#ifndef _WIN32  // fork() children
TEST_F(AlarmFiring, ConcurrentNewAlarmsLoseNone) {
    // 8 writers each add 10 alarms due in 30 minutes. All 80 distinct messages must be in the file
    // afterwards, so no write overwrote another's.
    constexpr int kWriters = 8;
    constexpr int kEach = 10;
    testsupport::ForkedChildren writers(kWriters, [&](int w) {
        const int devnull = ::open("/dev/null", O_RDWR);
        ::dup2(devnull, STDOUT_FILENO);
        int failures = 0;
        for (int i = 0; i < kEach; ++i)
            failures +=
                na::run(target, "+30m", std::nullopt, {fmt::format("w{}-{}", w, i)}, devnull) != 0;
        return failures == 0 ? 0 : 1;
    });
    ASSERT_EQ(writers.wait(), 0);
    std::set<std::string> got;
    for (const auto& e : load_cache()) got.insert(e.message);
    EXPECT_EQ(got.size(), static_cast<std::size_t>(kWriters * kEach));
}
#endif

}  // namespace
