#pragma once
// Taking the perches of a Claude Code session down, and the soft stop they share.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace cmd::cleanup {

// Takes a perch offline without deleting it: removes ready, poison, .idle-ready and
// .has-messages, and the *.msg files of inbox/. The record, the spool and inbox/ itself stay.
// Every failure is ignored. `perch_id` is not consulted. A folder (or an inbox/) that is a
// symbolic link is left alone.
void soft_stop_perch(const std::filesystem::path& perch_folder, std::string_view perch_id);

// The cleanup-session command. Session id: the argument, else ZIB_SESSION_ID (an empty value
// included), else a fresh token that matches nothing. Clears the session cache, then for every
// perch whose record names the session: asks its recorded process to end, removes working
// perches and perches without a usable record, soft-stops the others, and prints
// "CLEANED:<id> (session cleanup)" on standard error. Psyche perches are left alone. A folder
// whose spool still holds undelivered messages is never removed: it is soft-stopped instead,
// with a warning. Stops the program only when the zibery folder cannot be created.
void cleanup_session(const std::optional<std::string>& session_id);

}  // namespace cmd::cleanup
