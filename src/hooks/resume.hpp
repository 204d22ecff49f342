#pragma once
// Session resume: tells a starting or resumed Claude Code session which perches it already
// owns and how to use them, and the re-orientation of a perch after /clear or /compact.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "state/perch_record.hpp"

namespace hooks::resume {

// What one hook may print for the session's start. Claude Code shows 10000 characters of a
// hook's output (a character is never more than a byte here) and replaces a longer one with a
// short preview, losing the rest; a little is kept to spare.
inline constexpr std::size_t HOST_OUTPUT_BUDGET = 9500;

// The perches that belong to this session, in folder-listing order: a valid id, not a psyche,
// spine, touch or worker perch, its recorded process alive (a text pid counts as alive), and
// its parent_pid absent, equal to the Claude process above, or that process unknown.
std::vector<std::pair<std::string, state::perch_record::InfoJson>> session_perches();

// The live block when `is_live`, else the listener block.
std::string active_perch_block(std::string_view perch_id, bool is_live);

// The orphan warning of a live perch whose listener is not running.
std::string orphan_warning(std::string_view perch_id);

// True when the perch's record names a numeric pid and that process is alive. Not the online
// rule: a text pid is online, but no listener runs to take messages live.
bool listener_alive(std::string_view perch_id);

// Prints the blocks of every perch of session_perches, within HOST_OUTPUT_BUDGET: blocks and
// orphan warnings whole, a stored context cut where needed with a line naming its file. Perches
// whose blocks no longer fit are left out, and one last line says how many and that `$ZIB list`
// lists them. A live perch is marked re-attached in the project's agent-ids file.
void inject_active_perch_context();

// Session resume with the hook payload already read. Prints nothing when ZIB_SKIP_RESUME is
// present.
void run_with_input(std::string_view payload);

// Handler of `session-resume`: reads the payload from standard input. Never fails the host.
int run();

// The <vantage-reorientation> context of a perch (the blocks of a resumed session inside it),
// within HOST_OUTPUT_BUDGET the same way.
std::string reorientation_context(std::string_view perch_id, bool is_live);
// Prints it as one SessionStart hook-output line.
void inject_reorientation(std::string_view perch_id, bool is_live);

}  // namespace hooks::resume
