#include "live/wrapper/lifecycle.hpp"

#include <algorithm>

#include "base/time.hpp"

namespace live::wrapper::lifecycle {

using Clock = std::chrono::steady_clock;

std::int64_t instant_to_epoch(Instant t) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - t).count();
    return base::time::now_epoch_secs() - elapsed;
}

Instant epoch_to_instant(std::int64_t epoch) {
    using std::chrono::seconds;
    const auto now = Clock::now();
    const std::int64_t now_epoch = base::time::now_epoch_secs();
    if (epoch >= now_epoch) return now;
    // A steady time point may lie before the clock's origin: a machine booted a minute ago still
    // holds a launch of an hour ago. Only an age the clock cannot hold is cut short, to half its
    // range, so that `now - instant` stays representable as well.
    const std::int64_t half_range =
        std::chrono::duration_cast<seconds>(Clock::duration::max()).count() / 2;
    const std::int64_t since_origin =
        std::chrono::duration_cast<seconds>(now.time_since_epoch()).count();
    const std::int64_t limit =
        std::max<std::int64_t>(0, std::min(half_range, since_origin + half_range));
    if (epoch <= now_epoch - limit) return now - seconds(limit);
    return now - seconds(now_epoch - epoch);
}

}  // namespace live::wrapper::lifecycle
