// Whole-process figures of what a perch's life and the number of perches cost, side by side:
//  1. a perch's history: a live `zib send` to the perch's streaming poll, to its EVENT line, and
//     `zib hook-check` in the perch's session with nothing pending, for a fresh perch and for
//     one that has delivered 1,000,000 messages (goal: at most 1.5x the fresh one), measured
//     alternately; then a spool an older build left holding 1,000,000 delivered rows: a
//     hook-check on it, how long its poll takes to remove what it does not keep, and a
//     hook-check afterwards;
//  2. `zib hook-check` in a session without a perch, and in one with a perch, among 1, 1,000
//     and 5,000 perches (goal: flat), and the hook that first looks after the perches changed,
//     which walks them all.
// ZIB_BENCH_HISTORY (default 1000000) and ZIB_BENCH_PERCHES (default 5000) shorten a run.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "platform/file_io.hpp"
#include "state/db.hpp"
#include "state/perch_record.hpp"
#include "state/registry.hpp"
#include "state/spool.hpp"
#include "state/zibery.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using bench::check;
using bench::Clock;
using bench::env_number;
using bench::median;
using bench::ms_since;
using testsupport::run_zib;

constexpr const char* kFresh = "11111111-2222-4333-8444-555555555555";
constexpr const char* kOld = "22222222-3333-4444-8555-666666666666";
constexpr const char* kLegacy = "33333333-4444-4555-8666-777777777777";
constexpr const char* kWithPerch = "44444444-5555-4666-8777-888888888888";
constexpr const char* kWithout = "55555555-6666-4777-8888-999999999999";

std::string tool_call(const char* session) {
    return std::string(R"({"session_id":")") + session +
           R"(","transcript_path":"/tmp/t.jsonl","cwd":"/tmp","hook_event_name":"PreToolUse",)"
           R"("tool_name":"Bash","tool_input":{"command":"ls"}})";
}

double hook_ms(const char* session) {
    const auto t0 = Clock::now();
    const auto r = run_zib({"hook-check"}, {.stdin_text = tool_call(session),
                                            .env = {{"ZIB_SESSION_ID", std::nullopt}}});
    const double ms = ms_since(t0);
    check(r.exit_code == 0 && r.out.empty() && r.err.empty(), "hook-check: " + r.out + r.err);
    return ms;
}

std::int64_t rows_in(const std::string& id, const fs::path& zibery) {
    auto conn = state::spool::open_spool(id, zibery);
    check(conn.has_value(), "open the spool of " + id);
    auto stmt = state::db::Statement::prepare(*conn, "SELECT COUNT(*) FROM messages");
    check(stmt && stmt->step().value_or(false), "count the rows of " + id);
    return stmt->column_int64(0).value_or(-1);
}

// A streaming poll of `id` in the session `session`, listening.
std::unique_ptr<testsupport::BackgroundProcess> start_poll(const std::string& id,
                                                           const char* session,
                                                           const fs::path& zibery) {
    auto poll = std::make_unique<testsupport::BackgroundProcess>(
        std::vector<std::string>{testsupport::zib_binary().string(), "poll", id},
        testsupport::RunOptions{.env = {{"ZIB_SESSION_ID", session}}});
    check(testsupport::eventually(
              [&] {
                  return state::registry::lookup_pid(id, zibery) ==
                         static_cast<std::uint32_t>(poll->pid());
              },
              30000),
          "the poll of " + id + " did not listen");
    return poll;
}

// `count` messages through the spool of `id` as its readers take them: kept in batches, each
// batch taken (delivered), and what the spool no longer needs removed, as after every drain.
void live_through(const std::string& id, long count, const fs::path& zibery) {
    auto conn = state::spool::open_spool(id, zibery);
    check(conn.has_value(), "open the spool of " + id);
    constexpr long kBatch = 1000;
    for (long done = 0; done < count; done += kBatch) {
        std::vector<state::spool::NewRow> rows;
        for (long i = done; i < std::min(count, done + kBatch); ++i)
            rows.push_back({"bench", fmt::format("message {} of the perch's history", i)});
        check(state::spool::spool_messages(id, rows, zibery).has_value(), "keep a batch");
        const auto taken = state::spool::take_rows(*conn, state::spool::Rows::All, std::nullopt);
        check(taken && taken->size() == rows.size(), "take a batch");
        while (state::spool::remove_delivered(*conn).value_or(0) == state::spool::kRemoveBatch) {
        }
    }
}

struct History {
    double send = 0, hook = 0;
};

void history_figures(long history) {
    testsupport::TempHome home;
    const fs::path zibery = home.zibery();
    const auto t0 = Clock::now();
    live_through("old", history, zibery);
    const double lived_secs = ms_since(t0) / 1000;
    const auto old_rows = rows_in("old", zibery);

    auto fresh_poll = start_poll("fresh", kFresh, zibery);
    auto old_poll = start_poll("old", kOld, zibery);
    struct Perch {
        const char* id;
        const char* session;
        testsupport::BackgroundProcess* poll;
        std::vector<double> send, hook;
    };
    std::vector<Perch> perches{{"fresh", kFresh, fresh_poll.get(), {}, {}},
                               {"old", kOld, old_poll.get(), {}, {}}};
    constexpr int kRuns = 200;
    for (int i = 0; i < kRuns; ++i) {
        for (auto& p : perches) {
            const auto sent = Clock::now();
            const auto r = run_zib({"send", p.id, "bench"}, {.stdin_text = "ping"});
            check(r.exit_code == 0, "send: " + r.err);
            check(p.poll->read_line(5000).has_value(), "EVENT line");
            p.send.push_back(ms_since(sent));
            // The poll records the delivery after the line: the hook is timed once it has.
            check(testsupport::eventually([&] {
                      const auto n = state::spool::pending_count(p.id, zibery);
                      return n && *n == 0;
                  }),
                  "delivery recorded");
            p.hook.push_back(hook_ms(p.session));
        }
    }
    const History fresh{median(perches[0].send), median(perches[0].hook)};
    const History old{median(perches[1].send), median(perches[1].hook)};

    // An older build's spool: every row it ever delivered is still there.
    check(run_zib({"setup", "legacy"}, {.env = {{"ZIB_SESSION_ID", kLegacy}}}).exit_code == 0,
          "setup legacy");
    {
        auto conn = state::spool::open_spool("legacy", zibery);
        check(conn.has_value(), "open the legacy spool");
        check(state::db::exec(
                  *conn, fmt::format("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 "
                                     "FROM n WHERE x < {}) "
                                     "INSERT INTO messages (from_id, body, created_at, "
                                     "ttl_seconds, delivered, deferred) "
                                     "SELECT 'bench', 'message ' || x || ' of an older build', "
                                     "strftime('%s', 'now'), 0, 1, 0 FROM n",
                                     history)
                             .c_str())
                  .has_value(),
              "fill the legacy spool");
    }
    std::vector<double> legacy_runs;
    for (int i = 0; i < 5; ++i) legacy_runs.push_back(hook_ms(kLegacy));
    const double legacy_hook = median(legacy_runs);
    const auto cut_start = Clock::now();
    auto legacy_poll = start_poll("legacy", kLegacy, zibery);
    check(testsupport::eventually(
              [&] {
                  return rows_in("legacy", zibery) <=
                         static_cast<std::int64_t>(state::spool::kKeptDelivered);
              },
              600000),
          "the legacy spool was not cut down");
    const double cut_secs = ms_since(cut_start) / 1000;
    legacy_runs.clear();
    for (int i = 0; i < 50; ++i) legacy_runs.push_back(hook_ms(kLegacy));
    const double legacy_after = median(legacy_runs);

    std::printf("%-66s %10s %10s %8s %6s\n", "figure", "history", "fresh", "ratio", "goal");
    std::printf("%s\n",
                fmt::format("1. the perch has delivered {} messages ({:.0f} s to live through; "
                            "{} rows left in its spool)",
                            history, lived_secs, old_rows)
                    .c_str());
    std::printf("%-66s %8.2fms %8.2fms %8.2f %6s\n", "   live send -> EVENT line", old.send,
                fresh.send, old.send / fresh.send, "<=1.5");
    std::printf("%-66s %8.2fms %8.2fms %8.2f %6s\n",
                "   hook-check in its session, nothing pending", old.hook, fresh.hook,
                old.hook / fresh.hook, "<=1.5");
    std::printf("%s\n",
                fmt::format("   an older build's spool with {} delivered rows:", history).c_str());
    std::printf("%-66s %8.2fms\n", "     hook-check before any poll of this build", legacy_hook);
    std::printf("%-66s %8.1fs\n", "     its poll removing what the spool does not keep", cut_secs);
    std::printf("%-66s %8.2fms %8.2fms %8.2f\n", "     hook-check afterwards", legacy_after,
                fresh.hook, legacy_after / fresh.hook);
}

// Writes perch records and ready files up to `count` perches: p0 for the session kWithPerch,
// the others for sessions of their own.
void set_up_perches(int from, int count, const fs::path& zibery) {
    for (int i = from; i < count; ++i) {
        const std::string id = fmt::format("p{}", i);
        const fs::path folder = zibery / id;
        fs::create_directories(folder);
        const auto record = state::perch_record::InfoJson::create(
            id, "listen", 0, i == 0 ? std::string(kWithPerch) : fmt::format("session-{}", i),
            state::perch_record::PerchState::Listener, std::nullopt, std::nullopt);
        auto info = record;
        info.pid = state::perch_record::PidValue::Text("BUSY");
        check(state::perch_record::write_info(folder / "info.json", info).has_value(),
              "write a record");
        check(platform::file_io::atomic_write_string(folder / "ready", "").has_value(),
              "write a ready file");
    }
}

void perch_count_figures(int most) {
    testsupport::TempHome home;
    const fs::path zibery = home.zibery();
    struct Row {
        int perches;
        double without, with, walk;
    };
    std::vector<Row> rows;
    int made = 0;
    for (const int count : {1, 1000, most}) {
        if (count > most || count <= made) continue;
        set_up_perches(made, count, zibery);
        made = count;
        // The first hook of each session after the perches changed walks them.
        std::vector<double> walks;
        for (int i = 0; i < 20; ++i) {
            state::perch_record::note_perches_changed(zibery);
            walks.push_back(hook_ms(kWithout));
        }
        std::vector<double> without, with;
        constexpr int kRuns = 200;
        for (int i = 0; i < kRuns; ++i) {
            without.push_back(hook_ms(kWithout));
            with.push_back(hook_ms(kWithPerch));
        }
        rows.push_back({count, median(without), median(with), median(walks)});
    }
    std::printf("%-66s %10s %10s %8s %6s\n", "2. hook-check, nothing pending, among N perches",
                "N perches", "1 perch", "ratio", "goal");
    for (const Row& r : rows) {
        if (r.perches == 1) continue;
        std::printf("%-66s %8.2fms %8.2fms %8.2f %6s\n",
                    fmt::format("   session without a perch, {} perches", r.perches).c_str(),
                    r.without, rows[0].without, r.without / rows[0].without, "flat");
        std::printf("%-66s %8.2fms %8.2fms %8.2f %6s\n",
                    fmt::format("   session with a perch, {} perches", r.perches).c_str(), r.with,
                    rows[0].with, r.with / rows[0].with, "flat");
        std::printf(
            "%-66s %8.2fms %8.2fms %8.2f\n",
            fmt::format("   the first hook after a change (a walk), {} perches", r.perches).c_str(),
            r.walk, rows[0].walk, r.walk / rows[0].walk);
    }
    const Row& last = rows.back();
    std::printf("%-66s %8.2fms %8.2fms %8.2f %6s\n",
                fmt::format("   without a perch vs with one, {} perches", last.perches).c_str(),
                last.without, last.with, last.without / last.with, "~1");
}

}  // namespace

int main() {
    history_figures(env_number("ZIB_BENCH_HISTORY", 1000000));
    perch_count_figures(static_cast<int>(env_number("ZIB_BENCH_PERCHES", 5000)));
    return 0;
}
