// The FIRE_ECHO_COMMUNE_NOW arm (the file-drop arm lives in file_drop.cpp).
#include "live/wrapper/arms.hpp"

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/session_id.hpp"
#include "base/utf8.hpp"
#include "messaging/event.hpp"

namespace live::wrapper {

std::optional<FireEchoCommuneNow> parse_fire_echo_commune_now(std::string_view msg) {
    constexpr std::string_view kToken = "fire_echo_commune_now";
    // The token is looked up in a lowercased copy, but the payload is cut from `msg` itself, so
    // values keep the letters they arrived with; for "x FIRE_ECHO_COMMUNE_NOW source=clear</msg>",
    // the payload is " source=clear".
    const auto at = base::ascii::lower(msg).find(kToken);
    if (at == std::string::npos) return std::nullopt;
    std::string_view payload = msg.substr(at + kToken.size());
    // An envelope's closing tag, and whatever follows it, is never part of the request.
    payload = payload.substr(0, payload.find('<'));

    std::optional<std::string> prior_session;
    std::optional<bool> forward_to_self;
    std::optional<std::string> source;
    for (const std::string_view piece : base::utf8::split_white_space(payload)) {
        const auto eq = piece.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = piece.substr(0, eq);
        const std::string_view value = piece.substr(eq + 1);
        // A bad value rejects the whole request at once, even if a valid value for the same key
        // follows: "source=bad source=clear" gives nothing.
        if (key == "prior_session") {
            if (!base::session_id::is_session_id(value)) return std::nullopt;
            prior_session = std::string(value);
        } else if (key == "forward_to_self") {
            // Values are matched exactly, unlike the token, so "True" or "Clear" fail the parse.
            if (value != "true" && value != "false") return std::nullopt;
            forward_to_self = value == "true";
        } else if (key == "source") {
            if (value != "clear" && value != "compact") return std::nullopt;
            source = std::string(value);
        }
    }
    // All three keys are required, and there are no defaults.
    if (!prior_session || !forward_to_self || !source) return std::nullopt;
    return FireEchoCommuneNow{std::move(*prior_session), *forward_to_self, std::move(*source)};
}

bool handle_fire_echo_commune_arm(const FireDispatcher& state, std::string_view msg) {
    // A message without the prefix is not this arm's, so it returns false without logging, and the
    // caller handles it as usual.
    if (base::ascii::lower(msg).find(base::ascii::lower(
            messaging::event::FIRE_ECHO_COMMUNE_NOW_PREFIX)) == std::string::npos)
        return false;
    state.log_line("[FIRE-EC] received FIRE_ECHO_COMMUNE_NOW control message");
    // Only the Self's own session-start hook may start a summariser this way; anyone else's
    // request is just text for the psyche.
    if (messaging::event::msg_envelope_sender(msg) != state.self_agent_id()) {
        state.log_line(
            fmt::format("[FIRE-EC] not sent by the Self (body_len={}); falling through to MSG "
                        "dispatch",
                        msg.size()));
        return false;
    }
    const auto request = parse_fire_echo_commune_now(msg);
    if (!request) {
        state.log_line(
            fmt::format("[FIRE-EC] payload parse failed (body_len={}); falling through to MSG "
                        "dispatch",
                        msg.size()));
        return false;
    }
    state.log_line(
        fmt::format("[FIRE-EC] dispatching: prior_session={} forward_to_self={} source={}",
                    request->prior_session, request->forward_to_self, request->source));
    // The dispatch happens before returning true, which tells the caller the message was used up
    // and must not reach the psyche.
    state.dispatch_force(request->prior_session, request->forward_to_self, request->source);
    return true;
}

}  // namespace live::wrapper
