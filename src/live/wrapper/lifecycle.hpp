#pragma once
// Time points that survive a hand-off.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace live::wrapper::lifecycle {

using Instant = std::chrono::steady_clock::time_point;

// Unix seconds of a monotonic time point: now minus the whole seconds elapsed since `t`.
std::int64_t instant_to_epoch(Instant t);

// The monotonic time point of Unix seconds `epoch`, before the clock's origin if need be; the
// monotonic now for an epoch in the future, and the earliest safe point for one too old to hold.
Instant epoch_to_instant(std::int64_t epoch);

}  // namespace live::wrapper::lifecycle
