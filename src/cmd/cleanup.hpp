#pragma once
// Taking the perches of a Claude Code session down (each through state::perch).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace cmd::cleanup {

// The cleanup-session command. Session id: the argument, else ZIB_SESSION_ID (an empty value
// included), else a fresh token that matches nothing. Clears the session cache, then for every
// perch whose record names the session: asks its recorded process to end, removes working
// perches and perches without a usable record, soft-stops the others, and prints
// "CLEANED:<id> (session cleanup)" on standard error. Psyche perches are left alone. A folder
// whose spool still holds undelivered messages is never removed: it is soft-stopped instead,
// with a warning. Stops the program when the zibery folder cannot be created or listed.
//
// For the session's own end (`session_end`, the hook of the Claude Code process about to exit)
// only the perches that process holds are touched: one whose record names another process of
// the session that still runs (the session opened twice) is left alone. What it takes offline
// is noted as ended with the session (state::perch::end_with_session), so that the session,
// resumed later, gets it back.
void cleanup_session(const std::optional<std::string>& session_id, bool session_end = false);

}  // namespace cmd::cleanup
