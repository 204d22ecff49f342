#include "live/wrapper/lifecycle.hpp"

#include <string>

#include "base/time.hpp"
#include "state/zibery.hpp"

namespace live::wrapper::lifecycle {

using Clock = std::chrono::steady_clock;

std::int64_t instant_to_epoch(Instant t) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - t).count();
    return base::time::now_epoch_secs() - elapsed;
}

Instant epoch_to_instant(std::int64_t epoch) {
    const auto now = Clock::now();
    const std::int64_t now_epoch = base::time::now_epoch_secs();
    if (epoch >= now_epoch) return now;
    // An age beyond what the clock can step back (or an overflowing one) reads as now.
    if (epoch < 0 && now_epoch > INT64_MAX + epoch) return now;
    const std::int64_t age = now_epoch - epoch;
    const auto since_origin = now.time_since_epoch();
    if (std::chrono::duration_cast<std::chrono::seconds>(since_origin).count() < age) return now;
    return now - std::chrono::seconds(age);
}

}  // namespace live::wrapper::lifecycle
