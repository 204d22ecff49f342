#pragma once
// Forking a live agent: a new id that starts from another agent's stored context.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace live::fork {

// Copies <src>.md and, when present, <src>-memformat.xml in the psyche folder to the new id's
// names. Refuses with one line that begins with a token ("INVALID_SRC:", "INVALID_NEW_ID:",
// "INVALID_FORK:", "COLLISION:", "NO_CONTEXT:", "COPY_FAILED:"), the first problem found. A new
// id that already has a perch record, or context files of its own, is refused: those files may
// be an earlier agent's memory. A failed memformat copy only warns on standard error.
std::expected<void, std::string> fork_files_only(std::string_view src, std::string_view new_id);

// `live fork SRC NEW_ID [--period N]`: the copy, then the new agent's start. A period, ids or
// files the fork refuses and a host program that cannot be found are refused before anything
// is copied. Returns the exit status; refusals go to standard error.
int run(std::string_view src, std::string_view new_id, std::optional<std::uint64_t> period);

}  // namespace live::fork
