#pragma once
// The history of every agent's context: the psyche folder is one git repository; each
// recording of an agent makes one commit "<id> g<gen> #<n>" of that agent's own files, and the
// first recording of a generation tags it "<id>-gen-<gen>".
//
// The repository is this program's own: git runs in it with this program's identity, none of
// the caller's GIT_* variables, none of the user's or the system's git configuration (so no
// program it names: hooks, an fsmonitor, filters), no signing, a time limit, and one
// recording at a time. A recording that could not be written is reported to the caller, never
// passed off as done.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace live::history {

// The warning an online Self gets from its psyche when git cannot be run.
inline constexpr std::string_view kMissingGitWarning =
    "WARNING: git is not installed. Psyche context is being saved but has no version history. "
    "Install git for full audit trail.";

// The author and committer of every recording.
inline constexpr char kHistoryName[] = "zib";
inline constexpr char kHistoryEmail[] = "zib@localhost";

// How long one git command of a recording may take.
inline constexpr std::chrono::seconds kGitTimeLimit{30};

enum class Recorded {
    Committed,  // a commit was made
    Unchanged,  // the files were already recorded as they are
    NoGit,      // git cannot be run here (an online Self was told)
};
// How a recording went, or why it could not be written.
using Recording = std::expected<Recorded, std::string>;

// Records the agent's files (<id>.md, and <id>-memformat.xml and <id>.log when present) in
// the history of `psyche_folder`, at the generation of the agent's status record (1 without
// one), and tags the generation when its tag is missing. Without git, an online Self is told
// so by its psyche. A lock file left by a git that was ended mid-way is cleared first.
Recording git_audit_commit(const std::filesystem::path& psyche_folder, std::string_view self_id,
                           std::chrono::milliseconds git_time_limit = kGitTimeLimit);

// For the psyche wrapper's session start: makes `generation` and `session_name` the agent's
// status record (last_started now) and records the context history at that generation.
Recording record_generation(std::string_view self_id, std::uint32_t generation,
                            std::string_view session_name);

// "SAVED"-style handlers print this when a recording failed: "HISTORY-FAILED:<id> (<why>)".
std::string failure_line(std::string_view self_id, const Recording& recording);

}  // namespace live::history
