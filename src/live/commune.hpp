#pragma once
// The communal update: a short note from the Self to its own psyche, stamped with the time.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace live::commune {

struct CommuneOutcome {
    std::string psyche_id;
    // The psyche's listener took the note; otherwise it waits in the psyche's spool.
    bool delivered = false;
    // The psyche was online: a note it did not take now, its next poll reads.
    bool psyche_online = false;
};

// Sends "COMMUNE (<timestamp>): <trimmed note>" to <self_id>-psyche: live when the psyche is
// online (its spool when the listener does not take it), else into its spool when its perch
// exists. On success moves the Self's commune cursor and stamps the agent-ids file (Commune).
// Errors: "empty commune body", "the commune note is not valid UTF-8", "NO_PERCH:<psyche> has
// no perch (start a live session first)", or the reason the note reached neither the
// listener nor the spool (then neither the cursor nor the stamp moves).
std::expected<CommuneOutcome, std::string> commune_result(std::string_view self_id,
                                                          std::string_view note);

// The `live commune [ID]` handler: the note is the whole of standard input; without an id, the
// agent of this session. Returns the exit status.
int run_commune(const std::optional<std::string>& self_id);

}  // namespace live::commune
