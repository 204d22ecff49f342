#pragma once
// The history of every agent's context: the psyche folder is one git repository; each
// recording of an agent makes one commit "<id> g<gen> #<n>" of that agent's own files, and the
// first recording of a generation tags it "<id>-gen-<gen>". Best effort: nothing is reported.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "platform/spawn.hpp"

namespace live::history {

// The warning an online Self gets from its psyche when git cannot be run.
inline constexpr std::string_view kMissingGitWarning =
    "WARNING: git is not installed. Psyche context is being saved but has no version history. "
    "Install git for full audit trail.";

// A command for `git` (found on PATH) that opens no console window; arguments to be filled in.
platform::spawn::Command git_command();

// Records the agent's files (<id>.md, and <id>-memformat.xml and <id>.log when present) in
// the history of `psyche_folder`, at the generation of the agent's status record (1 without
// one). Without git, an online Self is told so by its psyche. Never fails.
void git_audit_commit(const std::filesystem::path& psyche_folder, std::string_view self_id);

// For the psyche wrapper's session start: makes `generation` and `session_name` the agent's
// status record (last_started now) and records the context history at that generation.
// Never fails.
void record_generation(std::string_view self_id, std::uint32_t generation,
                       std::string_view session_name);

}  // namespace live::history
