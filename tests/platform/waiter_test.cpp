#include "platform/waiter.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using platform::waiter::Waiter;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr platform::waiter::Looks kSpool = 1, kAlarms = 2, kDrops = 4;

// Waits (20 s at most) for a notification, then takes what is due.
Waiter::Due await_due(Waiter& waiter) {
    const auto waitables = waiter.waitables();
    platform::wake::wait(waitables, Clock::now() + 20s);
    return waiter.take();
}

TEST(Waiter, LooksOnlyAtWhatChangedBetweenSafetyRounds) {
    testsupport::TempDir dir;
    fs::create_directories(dir.path() / "perch");
    fs::create_directories(dir.path() / "pulses");
    Waiter waiter;
    waiter.watch(dir.path() / "perch", {".has-messages"}, kSpool, 100ms);
    waiter.watch(dir.path() / "pulses", {"a.json"}, kAlarms, 100ms);
    ASSERT_TRUE(waiter.all_watched());

    const auto first = waiter.take();
    EXPECT_TRUE(first.safety);
    EXPECT_EQ(first.looks, platform::waiter::kEverything);
    // Nothing is polled: the next round is the safety round.
    EXPECT_GT(waiter.next_round(), Clock::now() + platform::waiter::kSafetyRound - 5s);
    EXPECT_EQ(waiter.take().looks, 0u);

    testsupport::write_file(dir.path() / "pulses" / "a.json", "[]");
    const auto due = await_due(waiter);
    EXPECT_FALSE(due.safety);
#ifndef _WIN32
    EXPECT_EQ(due.looks, kAlarms);
#else
    EXPECT_TRUE(due.looks & kAlarms);
#endif
}

// A folder made after the loop began is watched from the next change on, and is looked at
// then; until it exists it costs no round of its own.
TEST(Waiter, AFolderThatAppearsLaterIsWatchedThen) {
    testsupport::TempDir dir;
    const fs::path project = dir.path() / "project";
    fs::create_directories(project);
    Waiter waiter;
    waiter.watch(project, {".claude"}, kDrops, 2s);
    waiter.watch(project / ".claude", {"me-commune.md"}, kDrops, 2s);
    (void)waiter.take();
    EXPECT_GT(waiter.next_round(), Clock::now() + 5s);

    fs::create_directories(project / ".claude");
    EXPECT_TRUE(await_due(waiter).looks & kDrops);
    testsupport::write_file(project / ".claude" / "me-commune.md", "notes");
    EXPECT_TRUE(await_due(waiter).looks & kDrops);
}

// Without notification each concern is looked after on its own cadence: a look compares what
// it names with the last look and asks only when something changed. The next round is the
// earliest cadence.
TEST(Waiter, WithoutNotificationChangesAreFoundOnTheirCadence) {
    testsupport::TempDir dir;
    Waiter waiter(platform::folder_watch::FolderWatch::unavailable());
    waiter.watch(dir.path(), {".has-messages"}, kSpool, 50ms);
    waiter.watch(dir.path(), {"a.json"}, kAlarms, 1h);
    EXPECT_FALSE(waiter.all_watched());
    (void)waiter.take();

    const auto next_look = [&] {
        const auto next = waiter.next_round();
        EXPECT_LE(next, Clock::now() + 50ms);
        // A sleep may end a moment early (under Wine by up to a millisecond); the look it
        // stands for is only due once the clock has passed the round.
        while (Clock::now() < next) std::this_thread::sleep_until(next);
        return waiter.take();
    };
    EXPECT_EQ(next_look().looks, 0u) << "nothing changed";
    testsupport::write_file(dir.path() / ".has-messages", "");
    testsupport::write_file(dir.path() / "a.json", "[]");
    // Some file systems show a change a moment late: it is found on a later round, never
    // the alarm file with it.
    auto due = next_look();
    for (int round = 0; due.looks == 0 && round < 100; ++round) due = next_look();
    EXPECT_EQ(due.looks, kSpool) << "the alarm file's cadence is an hour";
    EXPECT_FALSE(due.safety);
    EXPECT_EQ(next_look().looks, 0u);
}

}  // namespace
