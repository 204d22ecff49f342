// The parts of waiting that are the same on every platform.
#include "platform/wake.hpp"

#include <algorithm>
#include <climits>

namespace platform::wake {

Handle& Handle::operator=(Handle&& other) noexcept {
    if (this != &other) {
        reset();
        native_ = other.native_;
        other.native_ = kNone;
    }
    return *this;
}

std::int32_t timeout_ms(Clock::time_point deadline) {
    const auto now = Clock::now();
    if (deadline <= now) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    return static_cast<std::int32_t>(std::min<std::int64_t>(ms, INT32_MAX));
}

}  // namespace platform::wake
