#include "cmd/ring.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "base/id_validate.hpp"
#include "cmd/poll.hpp"
#include "cmd/send.hpp"
#include "messaging/delivery.hpp"
#include "messaging/frame.hpp"
#include "messaging/listener.hpp"
#include "platform/process_identity.hpp"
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
// and delivered only once printed. Every other row claimed on the way is given back at once,
// for FROM's next poll. Nothing when there is none; the exit status otherwise.
std::optional<int> show_answer(const std::string& target, const std::string& from,
                               std::int64_t baseline, const fs::path& zibery) {
    auto rows = spool::claim_rows(from, zibery, spool::Rows::All, std::nullopt);
    if (!rows) return std::nullopt;
    const spool::SpoolRow* answer = nullptr;
    std::vector<std::int64_t> others;
    for (const auto& row : *rows) {
        if (!answer && row.id > baseline && row.from_id == target)
            answer = &row;
        else
            others.push_back(row.id);
    }
    (void)spool::release_claims(from, others, zibery);
    if (!answer) return std::nullopt;
    if (!cmd::poll::emit_event(answer->from_id, answer->body)) {
        if (auto r = spool::release_claims(from, {answer->id}, zibery); !r)
            std::fprintf(stderr, "RING-FAILED: the answer stays claimed in %s's spool: %s\n",
                         from.c_str(), r.error().message.c_str());
        else
            std::fprintf(stderr, "RING-FAILED: could not print the answer; it waits for %s\n",
                         from.c_str());
        return 1;
    }
    if (auto r = spool::confirm_delivered(from, answer->id, zibery); !r)
        std::fprintf(stderr, "RING: the answer was shown but stays waiting in %s's spool: %s\n",
                     from.c_str(), r.error().message.c_str());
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
    while (!platform::stop_signals::requested() && std::chrono::steady_clock::now() < deadline) {
        // Messages that are not the reply stay in FROM's spool for its next poll.
        listener->serve_until(deadline);
        if (auto status = show_answer(target, from, baseline, zibery)) return *status;
    }
    std::fprintf(stderr, "RING-TIMEOUT: no reply from %s within %ds; a later reply waits for %s\n",
                 target.c_str(), kRingWaitSecs, from.c_str());
    return 1;
}

}  // namespace cmd::ring
