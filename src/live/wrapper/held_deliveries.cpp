/*
 * Keeps deliveries in the order they were sent. The caller's thread sends directly while nothing
 * is held; the first failure holds the delivery and starts one background thread, which retries
 * the front entry after pauses that `pause_` derives from `failures_`. Later deliveries queue
 * behind a held one rather than overtake it. The mutex guards the queue, the failure count and
 * `ending_`, and the condition variable wakes the retrier and settle() on each change. finish(),
 * which the destructor also runs, stops and joins the retrier and reports what is left.
 */
#include "live/wrapper/held_deliveries.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <expected>

#include "base/utf8.hpp"
#include "messaging/delivery.hpp"

namespace live::wrapper {

namespace {

std::expected<void, std::string> send(const HeldDeliveries::Delivery& d) {
    auto sent = messaging::delivery::deliver_body(d.target, d.from, d.body);
    if (!sent) return std::unexpected(sent.error());
    return {};
}

std::string named(const HeldDeliveries::Delivery& d) {
    return fmt::format("{} to {}", d.what, base::utf8::printable(d.target));
}

}  // namespace

HeldDeliveries::~HeldDeliveries() { finish(); }

bool HeldDeliveries::deliver(Delivery delivery) {
    {
        std::lock_guard lock(mutex_);
        if (!held_.empty()) {
            log_(fmt::format("[HELD] {} waits behind {} held deliveries", named(delivery),
                             held_.size()));
            held_.push_back({std::move(delivery), "held behind earlier ones"});
            return false;
        }
    }
    // Only this thread adds: with nothing held, nobody else sends meanwhile.
    const auto sent = send(delivery);
    if (sent) return true;
    log_(fmt::format("[HELD] {} could not be kept: {}; held and tried again", named(delivery),
                     sent.error()));
    std::lock_guard lock(mutex_);
    held_.push_back({std::move(delivery), sent.error()});
    // This one failed try counts, so the retrier's first wait is pause_(1).
    failures_ = 1;
    // The thread is started at most once; later failures only wake it through `changed_`.
    if (!retrier_.joinable() && !ending_) retrier_ = std::thread([this] { retry_loop(); });
    changed_.notify_all();
    return false;
}

void HeldDeliveries::retry_loop() {
    std::unique_lock lock(mutex_);
    while (!ending_) {
        if (held_.empty()) {
            changed_.wait(lock, [&] { return ending_ || !held_.empty(); });
            continue;
        }
        const auto next = Clock::now() + pause_(failures_);
        // Only `ending_` cuts the pause short: a delivery joining the queue does not hurry the
        // retry.
        if (changed_.wait_until(lock, next, [&] { return ending_; })) break;
        // Sends from the front until one fails or the queue empties, then waits again, for longer
        // after each failure.
        while (!held_.empty() && !ending_ && try_first(lock)) {
        }
    }
}

bool HeldDeliveries::try_first(std::unique_lock<std::mutex>& lock) {
    // A copy is taken so the send can run unlocked while the entry stays at the front, keeping its
    // place ahead of later ones.
    const Delivery first = held_.front().delivery;
    lock.unlock();
    const auto sent = send(first);
    lock.lock();
    if (!sent) {
        held_.front().why = sent.error();
        ++failures_;
        return false;
    }
    log_(fmt::format("[HELD] {} kept after {} tries", named(first), failures_ + 1));
    held_.pop_front();
    // After a success, a following entry starts again from one failure; an empty queue resets the
    // count to zero.
    failures_ = held_.empty() ? 0 : 1;
    changed_.notify_all();
    return true;
}

bool HeldDeliveries::settle(Clock::time_point until, const std::function<bool()>& stopping) {
    std::unique_lock lock(mutex_);
    while (!held_.empty() && Clock::now() < until) {
        lock.unlock();
        const bool stop = stopping();
        lock.lock();
        if (stop) break;
        // Wakes at least every 200 ms to ask `stopping` again, even if nothing changes.
        changed_.wait_until(lock, std::min(until, Clock::now() + std::chrono::milliseconds(200)),
                            [&] { return held_.empty(); });
    }
    return held_.empty();
}

void HeldDeliveries::finish() {
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    changed_.notify_all();
    // Joined outside the lock: the retrier needs the mutex to see `ending_` and return.
    if (retrier_.joinable()) retrier_.join();
    std::lock_guard lock(mutex_);
    for (const Held& held : held_) {
        const std::string text = fmt::format(
            "[HELD] {} lost: the wrapper ends and it could not be kept: {}; it "
            "said: {}",
            named(held.delivery), held.why, base::utf8::printable(held.delivery.body));
        log_(text);
        std::fprintf(stderr, "%s\n", text.c_str());
    }
    held_.clear();
}

}  // namespace live::wrapper
