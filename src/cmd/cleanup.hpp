#pragma once
// Taking the perches of a Claude Code session down, and the soft stop they share.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace cmd::cleanup {

// Takes a perch offline without deleting it: removes ready, poison, .idle-ready and
// .has-messages, and the *.msg files of inbox/. The record, the spool and inbox/ itself stay.
// Goes on past every failure; the error names the first marker that is still there (the
// perch may then still read as online), for a caller that must not report a stop it did not
// make. `perch_id` is not consulted. A folder (or an inbox/) that is a symbolic link is left
// alone.
std::expected<void, std::string> soft_stop_perch(const std::filesystem::path& perch_folder,
                                                 std::string_view perch_id);

// Notes in the perch folder that a stop was asked for now, before the perch's record is read:
// a poll that started by then and writes its record only afterwards, unseen by the stop, ends
// as soon as it sees the note. A folder that is a symbolic link is left alone.
void request_stop(const std::filesystem::path& perch_folder);

// Whether a stop was asked for the perch at or after the moment a process with `start_token`
// started (platform::process_identity). A start token of 0 (unknown) is never stopped so.
bool stop_requested_since(const std::filesystem::path& perch_folder, std::uint64_t start_token);

// The cleanup-session command. Session id: the argument, else ZIB_SESSION_ID (an empty value
// included), else a fresh token that matches nothing. Clears the session cache, then for every
// perch whose record names the session: asks its recorded process to end, removes working
// perches and perches without a usable record, soft-stops the others, and prints
// "CLEANED:<id> (session cleanup)" on standard error. Psyche perches are left alone. A folder
// whose spool still holds undelivered messages is never removed: it is soft-stopped instead,
// with a warning. Stops the program only when the zibery folder cannot be created.
void cleanup_session(const std::optional<std::string>& session_id);

}  // namespace cmd::cleanup
