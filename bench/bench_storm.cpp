// The storms of the end-to-end tests at full size: eight senders x 1,000 messages against one
// perch whose poll is ended every 0.05-0.4 s and started again, first by SIGKILL, then by
// SIGTERM or `zib stop` with another process holding the spool's lock through each teardown.
// Figures: messages counted as delivered, lost (goal 0), shown twice, out of order.
#include <chrono>
#include <cstdio>

#include "support/storm.hpp"
#include "support/test_support.hpp"

int main() {
    bool clean = true;
    for (const auto& [name, ending] :
         {std::pair{"SIGKILL every 0.05-0.4 s", storm::Ending::Kill},
          std::pair{"SIGTERM/stop, spool locked", storm::Ending::LockedTeardown}}) {
        testsupport::TempHome home;
        const auto t0 = std::chrono::steady_clock::now();
        const auto r = storm::run({.senders = 8, .each = 1000, .ending = ending});
        const double secs =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::printf(
            "storm, 8 senders x 1000, %-28s delivered %d (live %d, spooled %d), failed %d, "
            "polls %d: lost %d, duplicated %d, out of order %d (%.0f s)\n",
            name, r.sent, r.live, r.spooled, r.failed, r.polls, r.lost, r.duplicated, r.reversed,
            secs);
        for (const auto& body : r.lost_sample) std::printf("  lost: %s\n", body.c_str());
        clean = clean && r.lost == 0 && r.reversed == 0;
    }
    return clean ? 0 : 1;
}
