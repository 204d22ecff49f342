#pragma once
// Delivery: one message from a sender to a target perch, live over loopback TCP when the
// target listens, otherwise into the target's spool.
#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace messaging::delivery {

enum class Route { Live, Spooled };

// Limits of one live attempt: the connect, the write of the frame, and the wait for the
// listener's answer that it has kept the message.
inline constexpr std::chrono::milliseconds kConnectLimit{2000};
inline constexpr std::chrono::milliseconds kWriteLimit{5000};
inline constexpr std::chrono::milliseconds kAnswerWait{5000};

// The shared body of every delivery. Live only when the registered process is a running poll
// of this program, the whole frame was written in time, and the listener answered that it
// kept the message (frame::kKept); everything else spools. A sender that waited kAnswerWait
// in vain resets the connection before it spools, so that a listener reading the frame late
// finds it refused. Errors only when the message could not even be spooled (the text says
// why); a Stop from the state home or the clock propagates.
[[nodiscard]] std::expected<Route, std::string> deliver_core(std::string_view target,
                                                             std::string_view from,
                                                             std::string_view body);

// Delivery for internal callers: every failure, a Stop included, is contained and handed back
// as "delivery to <target> failed: <why>", for the caller's log or standard error; a message
// must never vanish without a word.
[[nodiscard]] std::expected<Route, std::string> deliver_body(std::string_view target,
                                                             std::string_view from,
                                                             std::string_view body);
[[nodiscard]] std::expected<Route, std::string> deliver_body_anonymous(std::string_view target,
                                                                       std::string_view body);

// True when <zibery>/<id>/info.json exists (not read).
bool target_perch_exists(std::string_view id);

// What is said of an id that no perch has (its folder holds no record): mail for it waits in a
// spool that only a perch of that id, once set up, will read.
inline constexpr std::string_view kNoPerchHasId =
    "no perch has this id (misspelt, or not set up yet)";

}  // namespace messaging::delivery
