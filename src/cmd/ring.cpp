#include "cmd/ring.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "base/id_validate.hpp"
#include "cmd/poll.hpp"
#include "cmd/send.hpp"
#include "messaging/delivery.hpp"
#include "messaging/listener.hpp"
#include "messaging/spool_reader.hpp"
#include "platform/stop_signals.hpp"
#include "platform/this_process.hpp"
#include "state/registry.hpp"
#include "state/spool.hpp"
#include "state/zibery.hpp"

namespace cmd::ring {
namespace {

namespace fs = std::filesystem;
namespace spool = state::spool;

// Shows the oldest message from `target` that reached FROM after `baseline`, whether ring's
// own listener kept it or it was spooled: claimed first so that no other reader shows it too,
// and delivered only once printed. Every other row claimed on the way is given back, for FROM's
// next poll. Nothing when there is none yet; the exit status otherwise. What the spool would
// not let ring do is said, once while it lasts (`said`); unless it passes by itself (a lock held
// for a moment), ring ends with it.
std::optional<int> show_answer(const std::string& target, const std::string& from,
                               std::int64_t baseline, const fs::path& zibery, bool& said) {
    using messaging::spool_reader::Trouble;
    using messaging::spool_reader::Verdict;
    const auto troubled = [&](const Trouble& trouble) -> std::optional<int> {
        const bool passing = messaging::spool_reader::is_passing(trouble);
        if (!said || !passing)
            std::fprintf(stderr, "%s%s\n", passing ? "RING: " : "RING-FAILED: ",
                         messaging::spool_reader::describe(from, trouble).c_str());
        said = true;
        if (passing) return std::nullopt;
        return 1;
    };
    const auto conn = spool::open_spool(from, zibery);
    if (!conn) return troubled({Trouble::Step::Open, conn.error(), {}});
    bool answered = false, printed = true;
    messaging::spool_reader::Reader reader(from, zibery);
    const auto reading =
        reader.show_each(*conn, {.which = spool::Rows::All}, [&](const spool::SpoolRow& row) {
            if (answered) return Verdict::Stop;
            if (row.id <= baseline || row.from_id != target) return Verdict::Passed;
            answered = true;
            printed = cmd::poll::emit_event(row.from_id, row.body);
            return printed ? Verdict::Shown : Verdict::Stop;
        });
    std::optional<int> status;
    for (const auto& trouble : reading.troubles) {
        if (trouble.step == Trouble::Step::Claim) {
            if (const auto failed = troubled(trouble); failed && !answered) status = failed;
            continue;
        }
        // An answer shown whose mark is late is noted, never shown again; rows that stay
        // claimed wait for the next reader once ring has ended.
        std::fprintf(stderr, "RING: %s\n",
                     messaging::spool_reader::describe(from, trouble).c_str());
    }
    if (!answered) return status;
    if (!printed) {
        std::fprintf(stderr, "RING-FAILED: could not print the answer; it waits for %s\n",
                     from.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int run_ring(const std::string& target, const std::string& from) {
    if (!base::id_validate::ids_valid_or_report({target, from}, "RING")) return 1;
    auto body = cmd::send::read_body("RING");
    if (!body) return 1;
    const fs::path zibery = state::zibery::zibery_dir();

    // A running poll of FROM receives the reply itself; ring only sends then.
    if (const auto row = state::registry::lookup(from, zibery);
        row && row->pid != platform::this_process::pid() &&
        state::registry::registrant_lives(*row)) {
        auto route = messaging::delivery::deliver_core(target, from, *body);
        if (!route) {
            std::fprintf(stderr, "SEND-FAILED:%s: %s\n", target.c_str(), route.error().c_str());
            return 1;
        }
        if (*route == messaging::delivery::Route::Spooled) cmd::send::warn_when_no_perch(target);
        std::printf("RANG:%s (the reply arrives on the running poll of %s)\n", target.c_str(),
                    from.c_str());
        return 0;
    }

    // Rows already waiting in FROM's spool are not the reply.
    std::int64_t baseline = 0;
    if (auto rows = spool::peek_all(from, zibery); rows && !rows->empty())
        baseline = rows->back().id;

    platform::stop_signals::install();
    auto listener = messaging::listener::Listener::bind(from, std::chrono::milliseconds(500));
    if (!listener) {
        std::fprintf(stderr, "%s\n", listener.error().c_str());
        return 1;
    }
    auto route = messaging::delivery::deliver_core(target, from, *body);
    if (!route) {
        std::fprintf(stderr, "SEND-FAILED:%s: %s\n", target.c_str(), route.error().c_str());
        return 1;
    }
    // An answer from an id no perch has would be waited for in vain: say so before the wait.
    if (*route == messaging::delivery::Route::Spooled) cmd::send::warn_when_no_perch(target);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kRingWaitSecs);
    bool said = false;
    while (!platform::stop_signals::requested() && std::chrono::steady_clock::now() < deadline) {
        // Messages that are not the reply stay in FROM's spool for its next poll.
        listener->serve_until(deadline);
        if (auto status = show_answer(target, from, baseline, zibery, said)) return *status;
    }
    std::fprintf(stderr, "RING-TIMEOUT: no reply from %s within %ds; a later reply waits for %s\n",
                 target.c_str(), kRingWaitSecs, from.c_str());
    return 1;
}

}  // namespace cmd::ring
