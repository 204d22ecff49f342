/*
 * Writes and reads the one-line <EVENT …> envelopes that a poll prints for each delivered message.
 * Attribute and body escaping share one escaper that turns control characters into decimal
 * references, the body form turning LF into "<br>" instead; event_attr_unescape is its inverse,
 * and attr_value uses it on every value it returns. Composers build envelopes by concatenating
 * escaped fields, while the parsers find a tag by substring search and pull attributes out of its
 * opening tag. The init_signoff composer writes its body unescaped, keeping only line breaks and
 * controls out of it.
 */
#include "messaging/event.hpp"

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "messaging/markup.hpp"

namespace messaging::event {

namespace {

// Lower case on purpose: holds_file_drop_tag and parse_file_drop_event compare it against the text
// without regard to ASCII case.
constexpr std::string_view kFileDropTag = "<event type=\"file_drop\"";

void append_reference(std::string& out, char32_t code) {
    out += fmt::format("&#{};", static_cast<std::uint32_t>(code));
}

// & < > " escaped, control characters as references; `line_feed` is what a LF becomes (nothing:
// a reference like any other control).
std::string escape(std::string_view text, std::optional<std::string_view> line_feed) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // control_at reports a control character starting at byte i with its encoded length, so a
        // two-byte C1 control is replaced as a whole rather than byte by byte.
        if (const auto control = base::utf8::control_at(text, i)) {
            if (control->code == '\n' && line_feed)
                out += *line_feed;
            else
                append_reference(out, control->code);
            // Skips the remaining bytes of that control; the loop's ++i supplies the last one.
            i += control->length - 1;
            continue;
        }
        // Any other byte, including each byte of a non-control multi-byte UTF-8 character, goes
        // through the markup escaper, which rewrites & < > " and leaves the rest.
        markup::append_escaped(out, text[i], markup::Quotes::Escaped);
    }
    return out;
}

// The decimal reference "&#N;" at the start of `text`: its scalar value and length.
std::optional<std::pair<char32_t, std::size_t>> decimal_reference(std::string_view text) {
    if (!text.starts_with("&#")) return std::nullopt;
    std::uint32_t value = 0;
    std::size_t i = 2;
    // Seven digits reach past U+10FFFF; more would only be leading zeros or an overflow.
    while (i < text.size() && i < 9 && text[i] >= '0' && text[i] <= '9')
        value = value * 10 + static_cast<std::uint32_t>(text[i++] - '0');
    // i == 2 means no digit followed "&#". A missing ';', including a run of more than seven
    // digits, also fails, and the caller then copies the '&' literally.
    if (i == 2 || i >= text.size() || text[i] != ';') return std::nullopt;
    // Surrogates and values above U+10FFFF are not scalar values, so such a reference is left as
    // written.
    if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
    // The length counts the ';', which is 5 for "&#13;".
    return std::pair{static_cast<char32_t>(value), i + 1};
}

}  // namespace

std::string event_attr_escape(std::string_view text) { return escape(text, std::nullopt); }

std::string event_attr_unescape(std::string_view text) {
    static constexpr std::pair<std::string_view, char> kNamed[] = {
        {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&amp;", '&'}};
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '&') {
            out += text[i++];
            continue;
        }
        const std::string_view rest = text.substr(i);
        bool named = false;
        // Named entities are tried before numeric ones. Because replaced text is never rescanned,
        // "&amp;#13;" yields "&#13;" and not a CR.
        for (const auto& [entity, c] : kNamed) {
            if (!rest.starts_with(entity)) continue;
            out += c;
            i += entity.size();
            named = true;
            break;
        }
        if (named) continue;
        if (const auto reference = decimal_reference(rest)) {
            base::utf8::append_code_point(out, reference->first);
            i += reference->second;
            continue;
        }
        // An '&' that starts nothing recognised is kept as an ordinary character.
        out += text[i++];
    }
    return out;
}

std::string event_body_escape(std::string_view text) { return escape(text, "<br>"); }

std::optional<std::string> attr_value(std::string_view tag, std::string_view key) {
    // Only the opening tag: a raw body (a sign-off's final commune) may hold anything.
    tag = tag.substr(0, tag.find('>'));
    const std::string needle = std::string(key) + "=\"";
    // Finds the first occurrence of `key="` anywhere in the cut tag.
    const std::size_t at = tag.find(needle);
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t start = at + needle.size();
    // Values written by event_attr_escape never hold a raw '"', so the next quote closes the
    // value.
    const std::size_t end = tag.find('"', start);
    if (end == std::string_view::npos || end == start) return std::nullopt;
    return event_attr_unescape(tag.substr(start, end - start));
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
    return attr_value(message.substr(tag), "from");
}

std::optional<std::string> msg_envelope_sender(std::string_view message) {
    constexpr std::string_view kMsgTag = "<EVENT type=\"msg\" ";
    const auto tag = message.find("<EVENT ");
    // The envelope must begin with the msg tag exactly, in this case and with type first, at the
    // first "<EVENT " found.
    if (tag == std::string_view::npos || message.compare(tag, kMsgTag.size(), kMsgTag) != 0)
        return std::nullopt;
    return attr_value(message.substr(tag), "from");
}

std::string compose_file_drop_event(std::string_view kind, std::string_view path,
                                    std::string_view from) {
    return "<EVENT type=\"file_drop\" kind=\"" + event_attr_escape(kind) + "\" path=\"" +
           event_attr_escape(path) + "\" from=\"" + event_attr_escape(from) + "\"></EVENT>";
}

bool holds_file_drop_tag(std::string_view text) {
    return base::ascii::contains_ignoring_case(text, kFileDropTag);
}

std::optional<std::pair<std::string, std::string>> parse_file_drop_event(std::string_view msg) {
    // ASCII lowering keeps every byte's position, so offsets found in `lower` index `msg` too, and
    // the values keep their original case.
    const std::string lower = base::ascii::lower(msg);
    const std::size_t start = lower.find(kFileDropTag);
    if (start == std::string::npos) return std::nullopt;
    const std::size_t close = lower.find("</event>", start);
    if (close == std::string::npos) return std::nullopt;
    // The header stops before the closing tag, and attr_value cuts it again at its first '>'.
    const std::string_view header = msg.substr(start, close - start);
    auto kind = attr_value(header, "kind");
    if (!kind) return std::nullopt;
    auto path = attr_value(header, "path");
    if (!path) return std::nullopt;
    if (*kind != "commune" && *kind != "signoff") return std::nullopt;
    // For kind "commune" the path must end in "-commune.md", so kind and file name must agree.
    if (!path->ends_with("-" + *kind + ".md")) return std::nullopt;
    if (path->find("/.claude/") == std::string::npos) return std::nullopt;
    return std::pair{std::move(*kind), std::move(*path)};
}

std::string compose_commune_payload(std::string_view timestamp, std::string_view body) {
    return fmt::format("<EVENT type=\"commune\" timestamp=\"{}\">{}</EVENT>", timestamp,
                       event_body_escape(body));
}

std::string compose_echo_commune_envelope(std::string_view from, std::string_view timestamp,
                                          std::string_view note, std::string_view body) {
    return fmt::format(
        R"(<EVENT type="echo_commune" from="{}" timestamp="{}" note="{}">{}</EVENT>)",
        event_attr_escape(from), event_attr_escape(timestamp), event_attr_escape(note),
        event_body_escape(body));
}

bool is_echo_commune_envelope(std::string_view text) {
    return text.starts_with("<EVENT type=\"echo_commune\" ") && body_is_typed_event_envelope(text);
}

bool body_passes_raw(std::string_view body) {
    // Any LF or CR forces the body into a msg envelope, even if it looks like an event or a pulse.
    if (body.find_first_of("\n\r") != std::string_view::npos) return false;
    return body_skips_event_wrap(body) || body_is_typed_event_envelope(body);
}

std::string event_line(std::string_view from, std::string_view body) {
    if (body_passes_raw(body)) return std::string(body);
    return compose_msg_event(from, body);
}

std::string compose_init_signoff_payload(std::string_view timestamp,
                                         const std::optional<std::string>& message) {
    std::string body = "Signoff initiated by Self";
    if (message) {
        body += "<br><br>FINAL COMMUNE:<br>";
        // Nothing else is escaped, but the envelope must stay one line: a poll passes only
        // one-line envelopes through raw, and a wrapped one would reach the psyche as an
        // ordinary message, never as a sign-off.
        const std::string_view text = *message;
        for (std::size_t i = 0; i < text.size(); ++i) {
            const auto control = base::utf8::control_at(text, i);
            if (!control) {
                body += text[i];
                continue;
            }
            // For CRLF the CR is dropped here and the LF that follows adds the single "<br>".
            // Because this branch skips the length step, only single-byte CRs may take it.
            if (control->code == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
            if (control->code == '\n' || control->code == '\r')
                body += "<br>";
            else
                append_reference(body, control->code);
            // Controls longer than one byte, such as C1, are stepped over after their reference is
            // written.
            i += control->length - 1;
        }
    }
    return fmt::format("<EVENT type=\"init_signoff\" timestamp=\"{}\">{}</EVENT>", timestamp, body);
}

bool is_init_signoff_envelope(std::string_view text) {
    // Matches anywhere in the text, so an init_signoff tag inside a longer raw line still counts.
    return base::ascii::contains_ignoring_case(text, "<event type=\"init_signoff\"");
}

}  // namespace messaging::event
