#pragma once
// Delivery: one message from a sender to a target perch, live over loopback TCP when the
// target listens, otherwise into the target's spool.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zib::send {

enum class Route { Live, Spooled };

// The shared body of every delivery. Errors only when the message could not even be spooled
// (the text says why); a Stop from the state home or the clock propagates.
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

// Loopback address text ("127.0.0.1:5000", "[::1]:5000") parsed into host and port; nothing
// for any other text or any address that is not loopback.
struct LoopbackAddress {
    bool v6 = false;
    std::string host;
    std::uint16_t port = 0;
};
std::optional<LoopbackAddress> parse_loopback_address(std::string_view text);

// The `send` command (alias `deliver`): the body is read from standard input.
int run_send(const std::string& target, const std::optional<std::string>& from,
             const std::optional<std::string>& reply_to, bool deferred);
// The `ring` command (alias `ask`): send, then wait for the target's reply on FROM's inbox.
int run_ring(const std::string& target, const std::optional<std::string>& from);
// The deprecated `reply` command: `send SENDER MY_ID`.
int run_reply(const std::string& sender, const std::optional<std::string>& my_id);

}  // namespace zib::send
