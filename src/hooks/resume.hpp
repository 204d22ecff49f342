#pragma once
// Session resume: tells a starting or resumed Claude Code session which perches it already
// owns and how to use them, and the re-orientation of a perch after /clear or /compact.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "state/perch_record.hpp"

namespace hooks::resume {

// The perches that belong to this session, in folder-listing order: a valid id, not a psyche,
// spine, touch or worker perch, its recorded process alive (a text pid counts as alive), and
// its parent_pid absent, equal to the Claude process above, or that process unknown.
std::vector<std::pair<std::string, state::perch_record::InfoJson>> session_perches();

// The live block when `is_live`, else the listener block.
std::string active_perch_block(std::string_view perch_id, bool is_live);

// The orphan warning of a live perch whose listener is not running.
std::string orphan_warning(std::string_view perch_id);

// True when the perch's record names a numeric pid and that process is alive.
bool listener_alive(std::string_view perch_id);

// Prints the blocks of every perch of session_perches; a live one is marked re-attached in the
// project's agent-ids file.
void inject_active_perch_context();

// Session resume with the hook payload already read. Prints nothing when ZIB_SKIP_RESUME is
// present.
void run_with_input(std::string_view payload);

// Handler of `session-resume`: reads the payload from standard input. Never fails the host.
int run();

// The <vantage-reorientation> context of a perch (the blocks of a resumed session inside it).
std::string reorientation_context(std::string_view perch_id, bool is_live);
// Prints it as one SessionStart hook-output line.
void inject_reorientation(std::string_view perch_id, bool is_live);

}  // namespace hooks::resume
