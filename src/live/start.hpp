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
// The shortest pulse period a start accepts: every pulse is a model call of the psyche.
inline constexpr std::uint64_t kMinPeriodSecs = 60;

// The host program the psyche's wrapper runs every turn of the psyche with.
inline constexpr char kHostProgram[] = "claude";

// Nothing when kHostProgram is found where the wrapper's runs will look for it (the same
// lookup, on this process's PATH, which the wrapper inherits); else why not, for a person.
std::expected<void, std::string> host_program_found();

// Copies `source` into <dest_dir>/<file_name>, appending to a copy already there, then empties
// the source. A missing source or one that is not a regular file is left alone and nothing is
// created; a failed copy leaves the source as it was. Never fails.
// When the Self of `self_id` is tied to a process that is no Claude Code process (a start from
// a shell or a script, with no Claude Code above it), what to tell the user: the agent signs
// itself off once that process ends. Nothing when its recorded process is a Claude Code one.
std::optional<std::string> life_tie_notice(std::string_view self_id);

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

// The period a start uses: `period`, else kDefaultPeriodSecs; refused under kMinPeriodSecs.
std::expected<std::uint64_t, std::string> checked_period(std::optional<std::uint64_t> period);

// A new generation of the agent's psyche session: one past the status record's (1 for the
// first), with its session name for a launch now. Recorded in the status record at once, so
// that no two launches ever share one.
struct Generation {
    std::uint32_t gen = 0;
    std::string session_name;
};
Generation claim_generation(std::string_view self_id);

// Starts (or revives) agent `self_id`, under the agent's launch lock: refuses an id whose
// perches belong to another role, a period under kMinPeriodSecs and a host program that cannot
// be found; refuses a running wrapper
// (start) or ends it (revive), and ends whatever a dead wrapper left running; stamps the
// agent-ids file (Start or Revive), brings the Self's perch online when it is not, brings the
// psyche's perch online, moves the previous wrapper log beside the context, claims a new
// generation, and starts the wrapper, which is up (holding the agent's wrapper lock, named in
// the pid file) when this returns. Fails with a text for a refused id or period, a missing
// host program, a running wrapper (start only), a perch that cannot be written, or a wrapper
// that ended or did not come up in time.
std::expected<Started, std::string> start_agent(std::string_view self_id,
                                                const StartOptions& options);

// The `live start` and `live revive` handlers; return the exit status.
int run_start(const std::string& id, std::optional<std::uint64_t> period);
int run_revive(const std::string& id, std::optional<std::uint64_t> period);

}  // namespace live::start
