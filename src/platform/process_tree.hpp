#pragma once
// The process questions the live commands ask before they end a recorded process: is it still
// one of ours, and what did it start.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace platform::process_tree {

// True only when `pid` is alive, runs this program (the same executable file, or one named
// `zib`) and started no later than `record_epoch` when one is given. A pid that cannot be told
// apart reads as false, so a reused pid is never signalled.
bool is_ours(std::uint32_t pid, std::optional<std::int64_t> record_epoch);

// Every living process below `pid` (children, their children, ...), parents first. Empty when
// the process table cannot be read.
std::vector<std::uint32_t> descendants(std::uint32_t pid);

// Every living process but the caller whose environment (as the process received it when it
// started) holds the variable `name` set to exactly `value`. A process whose environment cannot
// be read (another user's) is left out; empty when the process table cannot be read.
std::vector<std::uint32_t> with_environment(std::string_view name, std::string_view value);

// Ends `pid` after checking that it is ours (see is_ours), and its descendants with it, the
// parent first so that it starts no new child. False when nothing was signalled.
bool end_process_tree(std::uint32_t pid, std::optional<std::int64_t> record_epoch);

}  // namespace platform::process_tree
