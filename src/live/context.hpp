#pragma once
// What a live agent's psyche knows, kept as files in the psyche folder (psyches/tracked):
// <id>.md (the context), <id>-memformat.xml (its memory-format companion) and <id>.log, beside
// the status record (state::psyche_status). The download payload built from them, the pending
// sections folded in from the project's drop files, the amendment after sign-off and the
// saving of a new summary.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "live/history.hpp"

namespace live::context {

namespace fs = std::filesystem;

// Every no-context token is this prefix, the agent id, a blank and a reason in parentheses.
inline constexpr std::string_view NO_CONTEXT_PREFIX = "NO-CONTEXT:";

// <psyche folder>/<id>.md and <id>-memformat.xml.
fs::path context_file(std::string_view self_id);
fs::path memformat_file(std::string_view self_id);

// The text without its pulse log: everything from the first line that starts with
// "## Pulse Log (gen" is dropped, the rest loses its trailing white space and gets one "\n".
// A text without such a line comes back unchanged.
std::string strip_pulse_log(std::string_view text);

// Byte offset of the first pulse-log heading line, or nothing.
std::optional<std::size_t> find_pulse_log(std::string_view text);

// Folds the agent's drop files (<project>/.claude/<id>-commune.md, then -signoff.md) into the
// context file as pending sections, each before the pulse log, and into `payload` the same
// way; each drop file is deleted once its section is safely in the context file. A line of a
// drop file that would read as a section heading is written with a backslash before it, as a
// summary's is. True when at least one section was added. A context file that cannot be
// written gets a red warning and keeps its drop file for the next download.
bool append_pending_sections(std::string& payload, const fs::path& project,
                             std::string_view self_id);

// The memory-format block, the context file and the pending sections of the current folder's
// project; nothing when none of them exists.
std::optional<std::string> download_payload(std::string_view self_id);
// The same with the pulse log cut off: what a resumed session is given.
std::optional<std::string> download_payload_for_injection(std::string_view self_id);

struct AmendSignoffOutcome {
    bool amended = true;
    // The recording in the history that followed the rewrite.
    history::Recording history = history::Recorded::Unchanged;
};

// Adds a "## Post-Signoff Amendment (<local time>)" section with the trimmed message (its
// heading lines escaped, as a summary's) before the pulse log, moves the Self's commune cursor and
// records the history. Errors: "empty amendment body", the no-context token, "failed to read
// context file: …", "failed to write amended context: …".
std::expected<AmendSignoffOutcome, std::string> amend_signoff_result(std::string_view self_id,
                                                                     std::string_view message);

// Makes `summary` the "## Status" section of the context file (created when missing), keeping
// every other section and the pulse log last, then records the history (how that went is the
// result). Only the file's own status goes: from the first pending section or amendment on,
// everything is kept as it stands, so a "## Status" that a file of an older build took in
// unescaped is never taken for it. A summary line that would read as a heading of a section ("##",
// "## Goals", "## Pulse Log (gen…") is written with a backslash before it, Markdown's escape, so
// that the summary stays one section: saving the same summary again gives the same file. An empty
// summary writes nothing and only records the files as they stand; without a context file that is
// the no-context token.
std::expected<history::Recording, std::string> save_context(std::string_view self_id,
                                                            std::string_view summary);
// The context file's text after saving `summary` (not blank) over `old`, as save_context
// writes it.
std::string saved_text(std::string_view old, std::string_view summary);

// The handlers of `live psyche-download`, `live amend-signoff` and `live context-save`;
// each returns the exit status. The download also warns, on standard error, of each drop file
// of the current folder's project that it had to leave unread (state::drop_files::refused).
int run_download(const std::optional<std::string>& self_id);
int run_amend_signoff(const std::string& self_id, const std::vector<std::string>& words);
int run_context_save(const std::string& self_id, const std::vector<std::string>& words);

}  // namespace live::context
