#pragma once
// Is a recorded pid still one of ours? Pids are reused: a pid written into a record may, by the
// time someone acts on it, belong to any process of the machine. Before signalling or trusting
// a recorded pid, callers ask here.
#include <cstdint>
#include <optional>

namespace platform::process_identity {

// True only when `pid` is alive, its executable is the same file as this running program or a
// file named `zib` (Linux: the /proc/<pid>/exe link; where that cannot be read, the process
// name; Windows: the image path, named `zib.exe` in any case of letters), and, when
// `started_not_after_epoch` is given, the process started no later than that Unix second (one
// second of slack for the kernel's rounding of its boot time). Pid 0 and pids above INT_MAX are
// never ours. Any failure to tell reads as false.
bool is_zib_process(std::uint32_t pid, std::optional<std::int64_t> started_not_after_epoch);

// Unix second at which `pid` started, when it can be told.
std::optional<std::int64_t> process_start_epoch(std::uint32_t pid);

// A process is known exactly by its pid and its start token: the moment it started, on a clock
// fine enough that no two processes with one pid share it (Linux: clock ticks since boot, from
// /proc/<pid>/stat; Windows: the creation time in 100-nanosecond steps). Nothing when `pid` is
// not running or cannot be asked.
std::optional<std::uint64_t> start_token(std::uint32_t pid);
// This process's own start token; 0 when it cannot be told (no record then names it exactly).
std::uint64_t own_start_token();
// True only when `pid` is running (a zombie is not) and is the very process `token` names.
bool is_same_process(std::uint32_t pid, std::uint64_t token);
// Now, on the clock start tokens are read from: a process whose token is not later than this
// had started by now.
std::uint64_t start_clock_now();

}  // namespace platform::process_identity
