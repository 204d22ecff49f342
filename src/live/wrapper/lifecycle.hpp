#pragma once
// Time points that survive a hand-off, and the agent's wrapper pid file.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace live::wrapper::lifecycle {

using Instant = std::chrono::steady_clock::time_point;

// Unix seconds of a monotonic time point: now minus the whole seconds elapsed since `t`.
std::int64_t instant_to_epoch(Instant t);

// The monotonic time point of Unix seconds `epoch`; the monotonic now for an epoch in the
// future or one the monotonic clock cannot reach back to.
Instant epoch_to_instant(std::int64_t epoch);

// The file holding the decimal pid of the agent's running wrapper:
// <zibery>/.psyche-wrapper-<self_id>.pid. `self_id` must be a valid agent id.
std::filesystem::path wrapper_pid_file(std::string_view self_id);

}  // namespace live::wrapper::lifecycle
