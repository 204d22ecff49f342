// Clean-up of a session racing a send to one of its worker perches: whatever `send` reported as
// spooled is in a spool afterwards, whoever won.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "state/spool.hpp"
#include "support/perch_fixture.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::BackgroundProcess;
using testsupport::zib;

// Each round, one clean-up of a session races a send to each of its worker perches.
TEST(CleanupRace, ASpooledMessageOutlivesTheCleanUpOfItsWorkerPerch) {
    testsupport::TempHome home;
    constexpr int kRounds = 25, kWorkers = 8;
    int spooled = 0, lost = 0;
    std::string lost_sample;
    for (int round = 0; round < kRounds; ++round) {
        const std::string session = "race-" + std::to_string(round);
        std::vector<std::string> ids;
        for (int w = 0; w < kWorkers; ++w) {
            const std::string id = "job" + std::to_string(round) + "-w" + std::to_string(w);
            perchtest::make_perch({.id = id, .state = "working", .session = session});
            // Some workers have a spool already.
            if (w % 2) {
                ASSERT_TRUE(state::spool::spool_message(id, "old", "x", home.zibery()) &&
                            state::spool::mark_delivered(id, {1}, home.zibery()));
            }
            ids.push_back(id);
        }
        // Which starts first alternates.
        std::vector<std::unique_ptr<BackgroundProcess>> sends;
        const auto send_all = [&] {
            for (const auto& id : ids)
                sends.push_back(std::make_unique<BackgroundProcess>(
                    zib({"send", id, "boss"}), testsupport::RunOptions{.stdin_text = "m-" + id}));
        };
        if (round % 2) send_all();
        BackgroundProcess clean(zib({"cleanup-session", session}));
        if (round % 2 == 0) send_all();
        ASSERT_TRUE(clean.wait(30000).has_value());
        for (std::size_t w = 0; w < ids.size(); ++w) {
            ASSERT_TRUE(sends[w]->wait(30000).has_value());
            if (!sends[w]->rest_of_output().starts_with("SPOOLED:" + ids[w])) continue;
            ++spooled;
            const auto rows = state::spool::peek_all(ids[w], home.zibery());
            const bool kept = rows && std::any_of(rows->begin(), rows->end(), [&](const auto& row) {
                                  return row.body == "m-" + ids[w];
                              });
            if (!kept) {
                ++lost;
                if (lost_sample.empty()) lost_sample = ids[w] + ": " + clean.err();
            }
        }
    }
    EXPECT_EQ(lost, 0) << "e.g. " << lost_sample;
    EXPECT_GT(spooled, kRounds * kWorkers / 2);
    // Nothing is left on its way out.
    for (const auto& entry : fs::directory_iterator(home.zibery()))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".job")) << entry.path();
    std::printf("%d races, %d spooled\n", kRounds * kWorkers, spooled);
}

}  // namespace
