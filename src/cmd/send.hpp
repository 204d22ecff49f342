#pragma once
// The `send` and `reply` commands: a message from standard input to a target perch, through
// messaging::delivery.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace cmd::send {

// The message body of a command, read from standard input; nothing after the refusal
// ("<tag>-INVALID: …") was printed: unreadable, empty, or not UTF-8.
std::optional<std::string> read_body(const char* tag);

// For a message just kept in the spool of `target`: when no perch has that id (no record),
// "SEND-WARNING:<target>: no perch has this id (misspelt, or not set up yet); …" on standard
// error. The message stays, for a perch set up later. One look at the record, no walk.
void warn_when_no_perch(const std::string& target);

// The `send` command (alias `deliver`): the body is read from standard input.
int run_send(const std::string& target, const std::optional<std::string>& from,
             const std::optional<std::string>& reply_to, bool deferred);
// The deprecated `reply` command: `send SENDER MY_ID`.
int run_reply(const std::string& sender, const std::optional<std::string>& my_id);

}  // namespace cmd::send
