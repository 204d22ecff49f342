#pragma once
// Processes by id: is one alive, and which Claude Code process runs above this one. The walk up
// the process table is platform-free; each platform supplies the lookup (/proc on Linux, a
// snapshot on Windows).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform::process {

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

// The nearest ancestor (at most 10 steps up, direct parent first) whose executable name,
// lower-cased, starts with "claude"; else the direct parent; nothing when the process table
// cannot be read or the walk finds no parent.
std::optional<std::uint32_t> get_parent_pid();

// The executable name of the running process `pid` as the system reports it (Linux: its comm,
// cut at 15 bytes); nothing when there is no such process or it cannot be told.
std::optional<std::string> process_name(std::uint32_t pid);

// True when a process with this id exists now and has not ended (POSIX: EPERM, another user's
// process, counts as alive; Windows: a process that refuses even the limited query is one of
// the system's protected ones, never a recorded one, and counts as not alive; an ended process
// that someone still holds a handle to does not count either). Pid 0 and pids above INT_MAX are
// never alive: they would name process groups on POSIX.
bool is_process_alive(std::uint32_t pid);

// True when `pid` runs no more: no such process (is_process_alive is false), or (POSIX) it
// ended and waits to be reaped by a parent that may never do so.
bool has_ended(std::uint32_t pid);

}  // namespace platform::process
