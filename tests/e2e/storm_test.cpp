// Storms: senders against one perch whose poll is ended after a short random run and started
// again. Nothing a sender was told is delivered may be lost, one sender's messages keep their
// order, and a message shows twice only where a poll ended between showing a message and
// recording it (or between keeping one and answering): at most two per poll ended. The
// benchmarks run the same storms far larger.
#include "support/storm.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace {

#if defined(_WIN32)
// Under Wine a start of zib takes a good part of a second: a small storm, with polls that run
// long enough to come up, keeps the test in bounds.
constexpr storm::Options kSize{.senders = 3, .each = 5, .min_run_ms = 1500, .max_run_ms = 3000};
#elif defined(__SANITIZE_ADDRESS__)
// A sanitized send or poll starts many times slower: fewer messages keep the storm in bounds.
constexpr storm::Options kSize{.senders = 8, .each = 10};
#else
constexpr storm::Options kSize{.senders = 8, .each = 60};
#endif

storm::Options ended_by(storm::Ending ending) {
    storm::Options o = kSize;
    o.ending = ending;
    return o;
}

void expect_nothing_lost(const storm::Result& r) {
    EXPECT_EQ(r.lost, 0) << "lost, e.g. " << (r.lost_sample.empty() ? "" : r.lost_sample[0]);
    EXPECT_EQ(r.reversed, 0);
    EXPECT_LE(r.duplicated, 2 * (r.polls - 1));
    EXPECT_GT(r.polls, 2);
    // Most messages went through the storm, not around it.
    EXPECT_GT(r.sent, r.failed);
    std::printf("sent %d (live %d, spooled %d), failed %d, polls %d, duplicated %d\n", r.sent,
                r.live, r.spooled, r.failed, r.polls, r.duplicated);
}

TEST(Storm, PollKilledAgainAndAgainLosesNothing) {
    testsupport::TempHome home;
    expect_nothing_lost(storm::run(ended_by(storm::Ending::Kill)));
}

TEST(Storm, TeardownsWithTheSpoolLockedLoseNothing) {
    testsupport::TempHome home;
    expect_nothing_lost(storm::run(ended_by(storm::Ending::LockedTeardown)));
}

}  // namespace
