#include "messaging/event.hpp"

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "messaging/frame.hpp"
#include "messaging/message_block.hpp"

namespace messaging::event {

namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    std::size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
}

}  // namespace

std::string event_attr_escape(std::string_view text) {
    // The message block's escaping, and the quote that would end an attribute.
    std::string out = messaging::message_block::xml_escape(text);
    replace_all(out, "\"", "&quot;");
    return out;
}

std::string event_attr_unescape(std::string_view text) {
    std::string value(text);
    // "&amp;" last, so that an escaped "&lt;" ("&amp;lt;") comes back as "&lt;", not "<".
    replace_all(value, "&lt;", "<");
    replace_all(value, "&gt;", ">");
    replace_all(value, "&quot;", "\"");
    replace_all(value, "&amp;", "&");
    return value;
}

std::string event_body_escape(std::string_view text) {
    std::string out = event_attr_escape(text);
    replace_all(out, "\n", "<br>");
    return out;
}

bool body_is_typed_event_envelope(std::string_view body) {
    return body.starts_with("<EVENT ") && body.ends_with("</EVENT>");
}

bool body_skips_event_wrap(std::string_view body) { return body.starts_with("PULSE_TRIGGER"); }

std::string compose_msg_event(std::string_view from, std::string_view body) {
    return "<EVENT type=\"msg\" from=\"" + event_attr_escape(from) + "\">" +
           event_body_escape(body) + "</EVENT>";
}

std::optional<std::string> parse_event_from_attr(std::string_view message) {
    const auto tag = message.find("<EVENT ");
    if (tag == std::string_view::npos) return std::nullopt;
    constexpr std::string_view key = "from=\"";
    const auto at = message.find(key, tag);
    if (at == std::string_view::npos) return std::nullopt;
    const auto start = at + key.size();
    const auto end = message.find('"', start);
    if (end == std::string_view::npos || end == start) return std::nullopt;
    return event_attr_unescape(message.substr(start, end - start));
}

std::string compose_file_drop_event(std::string_view kind, std::string_view path,
                                    std::string_view from) {
    return "<EVENT type=\"file_drop\" kind=\"" + event_attr_escape(kind) + "\" path=\"" +
           event_attr_escape(path) + "\" from=\"" + event_attr_escape(from) + "\"></EVENT>";
}

bool body_passes_raw(std::string_view body) {
    if (body.find_first_of("\n\r") != std::string_view::npos) return false;
    return body_skips_event_wrap(body) || body_is_typed_event_envelope(body);
}

std::string event_line(std::string_view from, std::string_view body) {
    if (body_passes_raw(body)) return std::string(body);
    return compose_msg_event(from, body);
}

std::string event_line_for(std::string_view text, bool from_wire) {
    const auto [from, body] = from_wire ? messaging::frame::split_wire_text(text)
                                        : messaging::frame::split_spooled_text(text);
    return event_line(from, body);
}

std::string compose_init_signoff_payload(std::string_view timestamp,
                                         const std::optional<std::string>& message) {
    std::string body = "Signoff initiated by Self";
    if (message) {
        body += "<br><br>FINAL COMMUNE:<br>";
        // The envelope must stay one line: a poll passes only one-line envelopes through raw,
        // and a wrapped one would reach the psyche as an ordinary message, never as a sign-off.
        for (std::size_t i = 0; i < message->size(); ++i) {
            const char c = (*message)[i];
            if (c == '\r' && i + 1 < message->size() && (*message)[i + 1] == '\n') continue;
            if (c == '\n' || c == '\r')
                body += "<br>";
            else
                body += c;
        }
    }
    return fmt::format("<EVENT type=\"init_signoff\" timestamp=\"{}\">{}</EVENT>", timestamp, body);
}

bool is_init_signoff_envelope(std::string_view text) {
    return base::ascii::contains_ignoring_case(text, "<event type=\"init_signoff\"");
}

}  // namespace messaging::event
