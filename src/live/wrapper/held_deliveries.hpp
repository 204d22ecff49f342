#pragma once
// What the wrapper sends that it cannot keep at once (a psyche's reply or notice, the notice of
// its crash while the disk is full or the target's spool cannot be written): held, in the order
// it was sent, and tried again in the background with growing pauses, until it is kept or the
// wrapper ends; what is still held then is said in the wrapper's log and on its standard error.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace live::wrapper {

class HeldDeliveries {
  public:
    using Clock = std::chrono::steady_clock;
    struct Delivery {
        std::string what;  // how the log names it: "REPLY", "NOTIFY", "PSYCHE_CRASHED"
        std::string target;
        std::string from;  // empty for an anonymous one
        std::string body;
    };
    // One line in the wrapper's log; called from the retrying thread too.
    using Log = std::function<void(std::string_view)>;
    // The pause before the next try after `failures` failed tries in a row.
    using Pause = std::function<std::chrono::milliseconds(std::uint32_t failures)>;

    HeldDeliveries(Log log, Pause pause) : log_(std::move(log)), pause_(std::move(pause)) {}
    // finish().
    ~HeldDeliveries();
    HeldDeliveries(const HeldDeliveries&) = delete;
    HeldDeliveries& operator=(const HeldDeliveries&) = delete;

    // Delivers at once (messaging::delivery), unless deliveries are held: then it is held behind
    // them, so that a target gets its messages in the order they were sent. Held, too, when it
    // cannot be kept now. True when it was kept at once.
    bool deliver(Delivery delivery);
    // Waits until nothing is held, `until` has come, or `stopping` says so (asked every few
    // hundred milliseconds). True when nothing is held.
    bool settle(Clock::time_point until, const std::function<bool()>& stopping);
    // Ends the tries; says each delivery still held, with why it failed last, in the log and on
    // standard error. Nothing is held afterwards.
    void finish();

  private:
    struct Held {
        Delivery delivery;
        std::string why;  // the last failure
    };
    void retry_loop();
    // Tries the first held delivery; true when it was kept.
    bool try_first(std::unique_lock<std::mutex>& lock);

    Log log_;
    Pause pause_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Held> held_;
    std::uint32_t failures_ = 0;
    bool ending_ = false;
    std::thread retrier_;
};

}  // namespace live::wrapper
