// Whole-process figures of the messaging road, printed side by side:
//  1. `zib send` into an offline perch against the sqlite3 program inserting one equivalent row
//     into the same WAL database (goal: ratio at most 1.5);
//  2. live delivery, from starting `zib send` to the EVENT line on a streaming poll, against a
//     bare `zib --version` process started alternately with it (goal: at most 2x); the same bare
//     process started back to back, where each start finds the last one's pages warm, is shown
//     beside it;
//  3. eight concurrent senders x 500 messages into one offline perch: every message exactly
//     once, and the messages per second.
#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <thread>

#include "bench_support.hpp"
#include "state/registry.hpp"
#include "state/spool.hpp"
#include "support/test_support.hpp"

namespace {

using bench::check;
using bench::Clock;
using bench::median;
using bench::median_ms;
using bench::ms_since;
using testsupport::run;
using testsupport::run_zib;

}  // namespace

int main() {
    testsupport::TempHome home;
    const auto zibery = home.zibery();
    constexpr int kRuns = 200;

    // 1. Offline send vs a raw sqlite3 insert into the same spool.
    check(run_zib({"send", "offline", "bench"}, {.stdin_text = "warm-up"}).exit_code == 0, "send");
    const auto db = (zibery / "offline" / "spool.db").string();
    const double send_ms = median_ms(kRuns, [&](int) {
        run_zib({"send", "offline", "bench"}, {.stdin_text = "benchmark body"});
    });
    const double sqlite_ms = median_ms(kRuns, [&](int) {
        run({"/usr/bin/sqlite3", "-cmd", ".timeout 5000", db,
             "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
             "VALUES ('bench', 'benchmark body', strftime('%s','now'), 0, 0);"});
    });

    // 2. Live delivery to a streaming poll vs a bare process.
    testsupport::BackgroundProcess poll({testsupport::zib_binary().string(), "poll", "live"});
    check(testsupport::eventually([&] {
              return state::registry::lookup_pid("live", zibery) ==
                     static_cast<std::uint32_t>(poll.pid());
          }),
          "streaming poll");
    // The two alternate, so that both meet the machine in the same state: a program started
    // right after itself starts faster than one started after another program.
    std::vector<double> live_runs, version_runs;
    for (int i = 0; i < kRuns; ++i) {
        auto t0 = Clock::now();
        run_zib({"send", "live", "bench"}, {.stdin_text = "ping"});
        check(poll.read_line(5000).has_value(), "EVENT line");
        live_runs.push_back(ms_since(t0));
        // The poll records the delivery after the line: the bare process is timed once it has.
        check(testsupport::eventually([&] {
                  const auto n = state::spool::pending_count("live", zibery);
                  return n && *n == 0;
              }),
              "delivery recorded");
        t0 = Clock::now();
        run_zib({"--version"});
        version_runs.push_back(ms_since(t0));
    }
    const double live_ms = median(live_runs);
    const double version_ms = median(version_runs);
    poll.signal(SIGTERM);
    poll.wait(5000);
    const double version_again_ms = median_ms(kRuns, [&](int) { run_zib({"--version"}); });

    // 3. Eight concurrent senders x 500 messages into one offline perch.
    constexpr int kSenders = 8, kEach = 500;
    const auto t0 = Clock::now();
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s)
        senders.emplace_back([s] {
            for (int i = 0; i < kEach; ++i)
                run_zib({"send", "crowd", fmt::format("s{}", s)},
                        {.stdin_text = fmt::format("{}-{}", s, i)});
        });
    for (auto& t : senders) t.join();
    const double crowd_secs = ms_since(t0) / 1000;
    auto rows = state::spool::peek_all("crowd", zibery);
    std::set<std::string> bodies;
    if (rows)
        for (const auto& r : *rows) bodies.insert(r.body);
    const bool exact = rows && rows->size() == kSenders * kEach && bodies.size() == rows->size();

    std::printf("%-58s %10s %10s %8s %6s\n", "figure", "zib", "baseline", "ratio", "goal");
    std::printf("%-58s %8.2fms %8.2fms %8.2f %6s\n",
                "1. send to an offline perch vs sqlite3 insert", send_ms, sqlite_ms,
                send_ms / sqlite_ms, "<=1.5");
    std::printf("%-58s %8.2fms %8.2fms %8.2f %6s\n", "2. live send -> EVENT line vs zib --version",
                live_ms, version_ms, live_ms / version_ms, "<=2");
    std::printf("%-58s %8.2fms %8.2fms %8.2f\n", "   the same, zib --version run back to back",
                live_ms, version_again_ms, live_ms / version_again_ms);
    std::printf("%-58s %10s %10.0f msg/s  every message once: %s\n",
                "3. 8 senders x 500 messages into one offline perch", "",
                kSenders * kEach / crowd_secs, exact ? "yes" : "NO");
    return exact ? 0 : 1;
}
