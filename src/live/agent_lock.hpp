#pragma once
// Exactly one psyche wrapper per live agent.
//
// The agent's wrapper holds the wrapper lock (the file lock beside its pid file) for its whole
// life, and the holder writes its own pid into the pid file. Whoever changes which wrapper runs
// (start, revive, the spine's revive, reboot, fork, a hand-off, stop, clear-psyche) first takes
// the agent's launch lock: under it nobody but the wrapper it starts can take the wrapper lock,
// so a look at the wrapper lock is the truth and a new wrapper is known to be up once it names
// itself in the pid file.
//
// Every process of an agent carries AGENT_ENV in its environment: the wrapper is started with
// it and everything below it inherits it. So the agent's processes are found, and ended, even
// when its wrapper died and left them behind.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env_names.hpp"
#include "platform/file_lock.hpp"
#include "platform/spawn.hpp"

namespace live::agent_lock {

namespace fs = std::filesystem;

// Names the live agent a process belongs to.
inline constexpr auto& AGENT_ENV = platform::env_name::ZIB_LIVE_AGENT;

// The value of AGENT_ENV for `self_id`: the agent's pid file's path (resolved), which names the
// agent and its state home at once.
std::string agent_tag(std::string_view self_id);

// This process's environment for a child that belongs to agent `self_id` (its wrapper) or,
// without one, to no agent (a spine, say): AGENT_ENV replaced or dropped.
platform::spawn::EnvPairs environment_for(std::optional<std::string_view> self_id);

// The recorded wrapper: its pid, when the pid file was written (Unix seconds), and its start
// token (platform::process_identity) when the wrapper recorded it beside the pid file. Nothing
// when the file is missing or does not hold a pid.
struct PidRecord {
    std::uint32_t pid = 0;
    std::optional<std::int64_t> written;
    std::optional<std::uint64_t> start;

    // Whether that very wrapper still runs: the process its start token names; for a wrapper of
    // an older build, which records no token, a process of this program that started before the
    // file was written.
    bool running() const;
};
std::optional<PidRecord> read_pid_file(std::string_view self_id);

// True when the pid file names the agent's wrapper and it still runs (PidRecord::running), as
// readers (list, the health check) see it.
bool pid_file_names_running_wrapper(std::string_view self_id);

// Removes the pid file and the start token beside it.
void remove_pid_file(std::string_view self_id);

// Ends every process of the agent: the wrapper the pid file names and every process that
// carries the agent's tag, the leftovers of a dead wrapper included; returns once they are gone
// and the wrapper lock is free (asking first, then forcing, 10 seconds at most). True when a
// wrapper was running. Meant to run under the agent's launch lock; without it (a state home
// where the lock cannot be taken) a wrapper starting meanwhile may be missed.
bool end_agent_processes(std::string_view self_id);

// Ends every process of the agent but the caller (asking first, then forcing, 10 seconds at
// most): the agent's wrapper at its end, so that nothing it started outlives it, a tool
// process of its psyche in a process group of its own included.
void end_processes_below_wrapper(std::string_view self_id);

// What a dead wrapper of the agent left running (the tool processes of the turn it was killed
// in, a summariser) is ended, as end_agent_processes ends it, unless a wrapper runs or another
// process holds the agent's launch lock (a start, a stop: it sees to them). Never waits for the
// lock. True when some were found.
bool end_dead_wrapper_leftovers(std::string_view self_id);

// Why the launch lock was not taken.
struct LaunchError {
    std::string message;
    // Another process held it past its time: the agent may be changing, nothing was done.
    bool held = false;
};

// The longest any holder of a launch lock takes: a start that must first end what a dead
// wrapper left and then wait for its new wrapper to come up, with room to spare.
inline constexpr std::chrono::seconds kLaunchHoldLimit{60};

// The agent's launch lock, held while the set of the agent's processes changes.
//
// Its holder names itself in the launch file beside the lock (pid, start token, since when, and
// by when it will have let go), and takes that name away when it lets go. A command suspended
// or hung while it holds the lock would otherwise keep every other one waiting for good: a
// waiter gives up once the holder's time is past, and says who it is.
class Launch {
  public:
    // Waits for the launch lock, as long as its holder's time (`hold` as it declared it, else
    // kLaunchHoldLimit from now) is not past, then names itself as its holder, meaning to let
    // go within `hold`. Fails when the lock file cannot be opened or locked, or (held) when
    // the holder kept it past its time; the message names the holder.
    static std::expected<Launch, LaunchError> take(std::string_view self_id,
                                                   std::chrono::seconds hold = kLaunchHoldLimit);

    Launch(Launch&& other) noexcept;
    Launch& operator=(Launch&&) = delete;
    // Takes this process's name out of the launch file, then lets go of the lock.
    ~Launch();

    // Whether a wrapper runs for the agent: one holds the wrapper lock, or the pid file names a
    // running wrapper (one of a build that takes no lock).
    bool wrapper_running() const;

    // end_agent_processes for this agent.
    bool end_agent_processes() const;

    // Starts `program` with `args` and `env` detached as the agent's wrapper and waits until it
    // holds the wrapper lock and names itself in the pid file. Fails, leaving nothing of it
    // running, when it cannot be started, ends first, or is not up in time.
    std::expected<std::uint32_t, std::string> start_wrapper(
        const fs::path& program, const std::vector<std::string>& args,
        const platform::spawn::EnvPairs& env) const;

    const std::string& self_id() const { return self_id_; }

  private:
    Launch(std::string self_id, platform::file_lock::FileLock lock)
        : self_id_(std::move(self_id)), lock_(std::move(lock)) {}
    std::string self_id_;
    platform::file_lock::FileLock lock_;
    bool named_ = true;  // false once moved from
};

// The wrapper lock, as the agent's running wrapper holds it.
class WrapperClaim {
  public:
    // Takes the wrapper lock without waiting and writes this process's pid into the pid file.
    // Nothing when another process holds the lock or the pid file cannot be written.
    static std::optional<WrapperClaim> take(std::string_view self_id);

    // The wrapper's end: the pid file goes when it still names this process, then the lock.
    void release_at_end();

  private:
    WrapperClaim(std::string self_id, platform::file_lock::FileLock lock)
        : self_id_(std::move(self_id)), lock_(std::move(lock)) {}
    std::string self_id_;
    std::optional<platform::file_lock::FileLock> lock_;
};

}  // namespace live::agent_lock
