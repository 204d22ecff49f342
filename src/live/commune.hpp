#pragma once
// The communal update: a short note from the Self to its own psyche, stamped with the time.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace live::commune {

// Sends "COMMUNE (<timestamp>): <trimmed note>" to <self_id>-psyche: live when the psyche is
// online, else into its spool when its perch exists. On success moves the Self's commune
// cursor, stamps the agent-ids file (Commune) and returns (psyche id, delivered live).
// Errors: "empty commune body", "NO_PERCH:<psyche> has no perch (start a live session first)",
// or the reason a spool insert failed (then neither the cursor nor the stamp moves).
std::expected<std::pair<std::string, bool>, std::string> commune_result(std::string_view self_id,
                                                                        std::string_view note);

// The `live commune [ID]` handler: the note is the whole of standard input; without an id, the
// agent of this session. Returns the exit status.
int run_commune(const std::optional<std::string>& self_id);

}  // namespace live::commune
