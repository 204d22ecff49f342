/*
 * Runs many `zib send` commands against one perch from several threads while the main thread
 * starts polls one after another, reads their message lines for a random span, and then ends each
 * poll by killing it or by a stop while another process holds the spool's write lock. Once every
 * sender is done, a last poll runs until the spool reports nothing pending that is not deferred,
 * and any rows still in the spool are added to what was shown. Each shown body is then checked
 * against the exit code and output of the send that produced it, which yields counts of lost,
 * duplicated and reordered messages. The atomic `ended` is shared with the senders, so they keep
 * sending until at least `min_ended` polls have been ended.
 */
#include "support/storm.hpp"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "state/spool.hpp"
#include "state/zibery.hpp"
#include "support/raw_sql.hpp"
#include "support/test_support.hpp"

namespace storm {
namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kPerch = "storm";

// The body is "sender-index": sender 3's twelfth message (i = 11) is "3-11". The tally later
// splits it at the first dash to get both numbers back.
std::string body_of(int sender, int i) { return std::to_string(sender) + "-" + std::to_string(i); }

// Bodies of the whole message lines of `poll` read until `until` (or its end), in order.
void collect(testsupport::BackgroundProcess& poll, Clock::time_point until,
             std::vector<std::string>& shown) {
    // Only messages from "s" match, since every send passes that name. The body is the text
    // between the tags: `<EVENT type="msg" from="s">3-11</EVENT>` gives "3-11".
    const std::string open = "<EVENT type=\"msg\" from=\"s\">", close = "</EVENT>";
    while (true) {
        // The time left is worked out again on each round, so the whole read stops at `until`,
        // however many lines arrive.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) return;
        const auto line = poll.read_line(static_cast<int>(left));
        // Nothing means either no line came in the time left or the output ended. Either way, this
        // span of reading is over.
        if (!line) return;
        if (line->starts_with(open) && line->ends_with(close))
            shown.push_back(line->substr(open.size(), line->size() - open.size() - close.size()));
    }
}

void collect_rest(testsupport::BackgroundProcess& poll, std::vector<std::string>& shown) {
    std::istringstream in(poll.rest_of_output());
    const std::string open = "<EVENT type=\"msg\" from=\"s\">", close = "</EVENT>";
    // When the output's last piece has no line feed, getline sets eof while reading it, so that
    // piece is skipped. Only whole lines count, and a line cut short by a kill is never taken as a
    // message.
    for (std::string line; std::getline(in, line);)
        if (!in.eof() && line.starts_with(open) && line.ends_with(close))
            shown.push_back(line.substr(open.size(), line.size() - open.size() - close.size()));
}

// BackgroundProcess kills and reaps the child at destruction if it still runs, so replacing the
// pointer leaves no poll behind.
std::unique_ptr<testsupport::BackgroundProcess> start_poll() {
    return std::make_unique<testsupport::BackgroundProcess>(
        std::vector<std::string>{testsupport::zib_binary().string(), "poll", kPerch});
}

}  // namespace

Result run(const Options& o) {
    const auto zibery = state::zibery::zibery_dir();
    // Each sender has its own result list, written only by its own thread, and the lists are read
    // only after the join.
    std::vector<std::vector<testsupport::RunResult>> sent(o.senders);
    std::atomic<int> senders_left = o.senders;
    std::atomic<int> ended = 0;
    std::vector<std::thread> senders;
    for (int s = 0; s < o.senders; ++s)
        senders.emplace_back([&, s] {
            // A sender keeps sending past `each` until `ended` reaches `min_ended`. For example,
            // with each = 1000 and min_ended = 3, a sender that finishes its thousand before three
            // polls have ended goes on until the main loop has counted three.
            for (int i = 0; i < o.each || ended < o.min_ended; ++i)
                sent[s].push_back(
                    testsupport::run_zib({"send", kPerch, "s"}, {.stdin_text = body_of(s, i)}));
            --senders_left;
        });

    Result r;
    std::vector<std::string> shown;
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> run_ms(o.min_run_ms, o.max_run_ms);
    bool by_stop = false;
    while (senders_left > 0) {
        auto poll = start_poll();
        ++r.polls;
        // The poll runs for its random span, its output read meanwhile as a session reads it.
        collect(*poll, Clock::now() + std::chrono::milliseconds(run_ms(random)), shown);
        // A kill gives the poll no chance to run its own teardown.
        if (o.ending == Ending::Kill) {
            poll->kill();
            poll->wait(60000);
        } else {
            // Another process holds the spool's write lock through the whole teardown.
            std::optional<rawsql::Db> holder;
            try {
                // Opening the spool directly and starting BEGIN IMMEDIATE takes its write lock.
                // The lock is held until `holder.reset()` after the wait.
                holder.emplace(zibery / kPerch / "spool.db");
                holder->exec("BEGIN IMMEDIATE");
            } catch (const std::exception&) {
                holder.reset();  // no spool yet, or busy a moment: this round goes unlocked
            }
            // The round alternates between a stop request and `zib stop`, starting with the stop
            // request because `by_stop` begins false.
            if (by_stop)
                testsupport::run_zib({"stop", kPerch});
            else
                poll->stop();
            by_stop = !by_stop;
            poll->wait(60000);
            holder.reset();
        }
        // Runs after the wait, which has drained the output pipes, so the rest holds everything
        // the poll printed before it ended.
        collect_rest(*poll, shown);
        // Counted only once the poll has fully ended. The senders read this counter to decide when
        // they may stop.
        ++ended;
    }
    for (auto& t : senders) t.join();

    // The last poll shows everything that waits, then is stopped.
    auto last = start_poll();
    ++r.polls;
    // The last poll gets at most 120 s. Each round reads for 500 ms and then asks the spool. A
    // count that cannot be read keeps the loop going.
    const auto give_up = Clock::now() + std::chrono::seconds(120);
    while (Clock::now() < give_up) {
        collect(*last, Clock::now() + std::chrono::milliseconds(500), shown);
        const auto count = state::spool::pending_count_non_deferred(kPerch, zibery);
        if (count && *count == 0) break;
    }
    last->stop();
    last->wait(60000);
    collect_rest(*last, shown);
    // Rows still waiting in the spool count as shown rather than lost. A row that a poll also
    // showed is counted twice and appears as duplicated.
    if (auto rows = state::spool::peek_all(kPerch, zibery))
        for (const auto& row : *rows) shown.push_back(row.body);

    std::map<std::string, int> seen;
    std::map<int, int> last_first_of;  // per sender, the highest index first shown so far
    for (const auto& body : shown) {
        // Only a body's first appearance is checked for order. Later appearances only raise its
        // count in `seen`.
        if (seen[body]++ > 0) continue;
        const auto dash = body.find('-');
        if (dash == std::string::npos) continue;
        const int sender = std::stoi(body.substr(0, dash));
        const int index = std::stoi(body.substr(dash + 1));
        // For example, if "2-7" was shown first and "2-5" comes later, `reversed` goes up by one
        // and the stored highest index stays 7.
        auto [it, fresh] = last_first_of.try_emplace(sender, index);
        if (!fresh) {
            if (index < it->second) ++r.reversed;
            it->second = std::max(it->second, index);
        }
    }
    for (int s = 0; s < o.senders; ++s)
        for (int i = 0; i < static_cast<int>(sent[s].size()); ++i) {
            const auto& result = sent[s][i];
            const std::string body = body_of(s, i);
            // `contains` is tested first so that looking up a body never inserts an entry into
            // `seen`.
            const int times = seen.contains(body) ? seen[body] : 0;
            // Duplicates are counted before the exit code is checked, so a failed send that was
            // shown twice still counts as duplicated.
            if (times > 1) ++r.duplicated;
            if (result.exit_code != 0) {
                ++r.failed;
                continue;
            }
            ++r.sent;
            // An exit code of 0 with neither prefix counts only in `sent`.
            if (result.out.starts_with("SENT:")) ++r.live;
            if (result.out.starts_with("SPOOLED:")) ++r.spooled;
            if (times == 0) {
                ++r.lost;
                if (r.lost_sample.size() < 10) r.lost_sample.push_back(body);
            }
        }
    return r;
}

}  // namespace storm
