#pragma once
// The owner's side of a listener in tests: serve it, then take what it kept out of the spool,
// as a poll's drain does.
#include <chrono>
#include <filesystem>
#include <optional>

#include "messaging/frame.hpp"
#include "messaging/listener.hpp"
#include "state/spool.hpp"

namespace kept_message {

// The oldest message `listener` has kept (served here until one comes, 20 s at most), marked
// delivered on the way out; nothing when none came. The test process owns the listener, so
// the row is its own claim.
inline std::optional<messaging::frame::Message> next(messaging::listener::Listener& listener,
                                                     const std::filesystem::path& zibery) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::optional<std::vector<state::spool::SpoolRow>> rows;
    while (std::chrono::steady_clock::now() < until) {
        auto claimed = state::spool::claim_rows(listener.id(), zibery, state::spool::Rows::All, 1);
        if (claimed && !claimed->empty()) {
            rows = std::move(*claimed);
            break;
        }
        listener.serve_until(until);
    }
    if (!rows) return std::nullopt;
    const auto& row = rows->front();
    (void)state::spool::confirm_delivered(listener.id(), row.id, zibery);
    return messaging::frame::Message{row.from_id, row.body};
}

}  // namespace kept_message
