#pragma once
// The platform-free half of get_parent_pid: the walk up a process table towards the nearest
// Claude Code process. Each platform supplies the lookup (/proc on Linux, a snapshot on Windows).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace state::perch_record {

struct ProcessEntry {
    std::uint32_t parent = 0;
    std::string name;  // executable name as the system reports it
};

// The entry of one process id, or nothing when no such process is known.
using ProcessLookup = std::function<std::optional<ProcessEntry>(std::uint32_t pid)>;

// True when `name`, ASCII lower-cased, starts with "claude" ("Claude.EXE", "claude-code").
bool is_claude_name(std::string_view name);

// Walks up from `self` at most 10 steps, direct parent first, and returns the first ancestor
// whose name passes is_claude_name; else the direct parent. Nothing when `self` is unknown or
// its parent is 0. A repeated id (a cycle) or a missing entry ends the walk.
std::optional<std::uint32_t> walk_to_claude_ancestor(std::uint32_t self,
                                                     const ProcessLookup& lookup);

}  // namespace state::perch_record
