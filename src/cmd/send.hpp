#pragma once
// Delivery: one message from a sender to a target perch, live over loopback TCP when the
// target listens, otherwise into the target's spool.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace cmd::send {

enum class Route { Live, Spooled };

// Limits of one live attempt: the connect, the write of the frame, and the wait for the
// listener to close the connection after reading it.
inline constexpr std::chrono::milliseconds kConnectLimit{2000};
inline constexpr std::chrono::milliseconds kWriteLimit{5000};
inline constexpr std::chrono::milliseconds kCloseWait{5000};

// The shared body of every delivery. Live only when the registered process is a running poll
// of this program, the whole frame was written in time, and the listener did not reset the
// connection (a listener still holding it open at kCloseWait has it queued and keeps it);
// everything else spools. Errors only when the message could not even be spooled (the text
// says why); a Stop from the state home or the clock propagates.
[[nodiscard]] std::expected<Route, std::string> deliver_core(std::string_view target,
                                                             std::string_view from,
                                                             std::string_view body);

// Fire-and-forget delivery for internal callers: every failure, a Stop included, is contained.
void deliver_body(std::string_view target, std::string_view from, std::string_view body);
void deliver_body_anonymous(std::string_view target, std::string_view body);

// True when <zibery>/<id>/info.json exists (not read).
bool target_perch_exists(std::string_view id);
// ready file present, and the recorded pid is a text, missing, alive, or its parent_pid is alive.
bool is_target_online(std::string_view id);

// For command handlers: true when every present id is valid; otherwise writes the first
// refusal to standard error after "<tag>-INVALID: " and returns false.
bool ids_valid_or_report(const char* tag,
                         std::initializer_list<std::optional<std::string_view>> ids);

// The message body of a command, read from standard input; nothing after the refusal
// ("<tag>-INVALID: …") was printed: unreadable, empty, or not UTF-8.
std::optional<std::string> read_body(const char* tag);

// The `send` command (alias `deliver`): the body is read from standard input.
int run_send(const std::string& target, const std::optional<std::string>& from,
             const std::optional<std::string>& reply_to, bool deferred);
// The deprecated `reply` command: `send SENDER MY_ID`.
int run_reply(const std::string& sender, const std::optional<std::string>& my_id);

}  // namespace cmd::send
