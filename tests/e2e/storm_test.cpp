// Storms: senders against one perch whose poll is ended after a short random run and started
// again. Nothing a sender was told is delivered may be lost, one sender's messages keep their
// order, and a message shows twice only where a poll ended between showing a message and
// recording it (or between keeping one and answering): at most two per poll ended. A storm
// lasts as many poll endings as it needs, however fast the sends go; `make stress` adds the
// full-length storms, and the benchmarks run them at eight times that size.
#include "support/storm.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace {

#if defined(_WIN32)
// Under Wine a start of zib takes a good part of a second: a small storm, with polls that run
// long enough to come up, keeps the test in bounds.
storm::Options sized(storm::Ending ending) {
    return {.senders = 3,
            .each = testsupport::stress_run() ? 20 : 5,
            .min_ended = 3,
            .ending = ending,
            .min_run_ms = 1500,
            .max_run_ms = 3000};
}
#else
// What a storm needs is polls ended with sends under way: eight senders keep several in flight
// at every ending, so the endings count, not the messages. A teardown with the spool held takes
// some three times as long as a kill: their storm ends after fewer of them.
constexpr int kKills = 24;
constexpr int kTeardowns = 16;
constexpr int kEachAtLeast = 3;
// The full-length storms of `make stress`.
#ifdef __SANITIZE_ADDRESS__
// A sanitized send or poll starts many times slower: fewer messages keep the storm in bounds.
constexpr int kStressEach = 10;
#else
constexpr int kStressEach = 60;
#endif

storm::Options sized(storm::Ending ending) {
    const int ended = ending == storm::Ending::Kill ? kKills : kTeardowns;
    return {.senders = 8,
            .each = testsupport::stress_run() ? kStressEach : kEachAtLeast,
            .min_ended = ended,
            .ending = ending};
}
#endif

void expect_nothing_lost(const storm::Result& r, int ended) {
    EXPECT_EQ(r.lost, 0) << "lost, e.g. " << (r.lost_sample.empty() ? "" : r.lost_sample[0]);
    EXPECT_EQ(r.reversed, 0);
    EXPECT_LE(r.duplicated, 2 * (r.polls - 1));
    EXPECT_GT(r.polls, ended);
    // Most messages went through the storm, not around it.
    EXPECT_GT(r.sent, r.failed);
    std::printf("sent %d (live %d, spooled %d), failed %d, polls %d, duplicated %d\n", r.sent,
                r.live, r.spooled, r.failed, r.polls, r.duplicated);
}

TEST(Storm, PollKilledAgainAndAgainLosesNothing) {
    testsupport::TempHome home;
    const auto o = sized(storm::Ending::Kill);
    expect_nothing_lost(storm::run(o), o.min_ended);
}

TEST(Storm, TeardownsWithTheSpoolLockedLoseNothing) {
    testsupport::TempHome home;
    const auto o = sized(storm::Ending::LockedTeardown);
    expect_nothing_lost(storm::run(o), o.min_ended);
}

}  // namespace
