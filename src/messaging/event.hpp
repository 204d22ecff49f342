#pragma once
// The <EVENT …> envelope: how a delivered message reads on a poll's output, and the control
// messages that travel in one.
#include <optional>
#include <string>
#include <string_view>

namespace messaging::event {

// Attribute escaping: & < > " in that order.
std::string event_attr_escape(std::string_view text);
// The attribute escaping undone: &lt; &gt; &quot; and then &amp;.
std::string event_attr_unescape(std::string_view text);
// Body escaping: the attribute escaping, then every LF becomes "<br>".
std::string event_body_escape(std::string_view text);

// True when the body already is an envelope: starts with "<EVENT " and ends with "</EVENT>".
bool body_is_typed_event_envelope(std::string_view body);
// True when the body is a pulse text (starts with "PULSE_TRIGGER").
bool body_skips_event_wrap(std::string_view body);

// The message envelope: <EVENT type="msg" from="…">…</EVENT>.
std::string compose_msg_event(std::string_view from, std::string_view body);

// The unescaped value of the first from="…" after the first "<EVENT "; nothing when absent,
// unterminated or empty.
std::optional<std::string> parse_event_from_attr(std::string_view message);

// <EVENT type="file_drop" kind="…" path="…" from="…"></EVENT>, each value attribute-escaped.
std::string compose_file_drop_event(std::string_view kind, std::string_view path,
                                    std::string_view from);

// True when a body may be printed unchanged: a pulse text or a typed envelope, on one line.
// A body with a line break goes inside a message envelope, so that no sender can print lines
// that read as events of their own.
bool body_passes_raw(std::string_view body);

// The line one delivered message prints as (without its LF).
std::string event_line(std::string_view from, std::string_view body);
// The same for a delivered text: `from_wire` says whether it came off a loopback frame (and
// so carries the writer's final LF) or from the spool.
std::string event_line_for(std::string_view text, bool from_wire);

// <EVENT type="init_signoff" timestamp="TS">BODY</EVENT>, nothing escaped. BODY is
// "Signoff initiated by Self", followed by "<br><br>FINAL COMMUNE:<br>" and the message when a
// message is given (an empty one included), its line breaks (LF, CR, CRLF) written as "<br>".
std::string compose_init_signoff_payload(std::string_view timestamp,
                                         const std::optional<std::string>& message);

// True when the text holds the raw opening tag of an init_signoff envelope (ASCII letter case
// ignored). Other envelopes escape their bodies, so a text that only talks about sign-off
// never matches.
bool is_init_signoff_envelope(std::string_view text);

// How a FIRE_ECHO_COMMUNE_NOW request begins; the session-start hook writes it and the arm
// looks for it (ASCII letter case ignored).
inline constexpr std::string_view FIRE_ECHO_COMMUNE_NOW_PREFIX =
    "FIRE_ECHO_COMMUNE_NOW prior_session=";

}  // namespace messaging::event
