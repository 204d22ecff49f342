// Storms: eight senders against one perch whose poll is ended every 0.05-0.4 s and started
// again. Nothing a sender was told is delivered may be lost, one sender's messages keep their
// order, and a message shows twice only where a poll ended between showing a message and
// recording it (or between keeping one and answering): at most two per poll ended. A storm
// lasts as many poll endings as it needs, however fast the sends go; `make stress` adds the
// full-length storms, and the benchmarks run them at eight times that size.
#include <gtest/gtest.h>

#include "support/storm.hpp"
#include "support/test_support.hpp"

namespace {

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
    expect_nothing_lost(storm::run(sized(storm::Ending::Kill)), kKills);
}

TEST(Storm, TeardownsWithTheSpoolLockedLoseNothing) {
    testsupport::TempHome home;
    expect_nothing_lost(storm::run(sized(storm::Ending::LockedTeardown)), kTeardowns);
}

}  // namespace
