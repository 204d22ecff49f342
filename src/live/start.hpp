#pragma once
// Starting and reviving a live agent: its two perches, the generation and session name, the
// detached psyche wrapper and the pid file that names it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/agent_ids.hpp"

namespace live::start {

namespace fs = std::filesystem;

// The pulse period when none is given.
inline constexpr std::uint64_t kDefaultPeriodSecs = 1200;

// The recorded wrapper: its pid and when the pid file was written (Unix seconds). Nothing when
// the file is missing or does not hold a pid.
struct PidRecord {
    std::uint32_t pid = 0;
    std::optional<std::int64_t> written;
};
std::optional<PidRecord> read_pid_file(std::string_view self_id);

// True when the pid file names a process that is still this program's wrapper.
bool wrapper_running(std::string_view self_id);

// Copies `source` into <dest_dir>/<file_name>, appending to a copy already there, then empties
// the source. A missing source or one that is not a regular file is left alone and nothing is
// created; a failed copy leaves the source as it was. Never fails.
void relocate_log_file(const fs::path& source, const fs::path& dest_dir,
                       std::string_view file_name);

// "<self_id>-psyche-<gen>-<HH>-<MM>".
std::string session_name(std::string_view self_id, std::uint32_t gen, int hour, int minute);

// The wrapper's arguments after the executable: "_psyche-wrapper", "--", then self id,
// period, generation and session name.
std::vector<std::string> wrapper_args(std::string_view self_id, std::uint64_t period,
                                      std::uint32_t gen, std::string_view session_name);

struct Started {
    std::uint32_t wrapper_pid = 0;
    std::uint32_t gen = 0;
    std::string session_name;
    std::uint64_t period = 0;
};

struct StartOptions {
    std::optional<std::uint64_t> period{};
    // Revive ends a running wrapper first; start refuses while one runs.
    bool revive = false;
    // Stamp the current project's agent-ids file (a user's start or revive does; the spine,
    // which runs outside any project, does not).
    bool bump = true;
};

// Starts (or revives) agent `self_id`: stamps the agent-ids file (Start or Revive), brings the
// Self's perch online when it is not, brings the psyche's perch online, moves the previous
// wrapper log beside the context, spawns the wrapper detached and writes the pid file. The
// new session's generation is one past the status record's (1 for the first). Fails with a
// text for a refused id, a running wrapper (start only), a perch that cannot be written, or a
// failed spawn.
std::expected<Started, std::string> start_agent(std::string_view self_id,
                                                const StartOptions& options);

// Ends the agent's recorded wrapper and everything below it, after checking that the pid still
// names this program's process, and removes the pid file. True when a process was signalled.
bool end_wrapper(std::string_view self_id);

// The `live start` and `live revive` handlers; return the exit status.
int run_start(const std::string& id, std::optional<std::uint64_t> period);
int run_revive(const std::string& id, std::optional<std::uint64_t> period);

}  // namespace live::start
