#pragma once
// The <EVENT …> envelope: how a delivered message reads on a poll's output, and the control
// messages that travel in one. Every composer, parser and escaper of the format is here.
//
// An envelope is one line: a poll passes only one-line envelopes through raw, and a reader of
// its output splits at line breaks. So every control character of a field (C0, DEL, C1) is
// written as a numeric character reference ("&#13;"), but for a body's line feeds, which read
// "<br>".
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace messaging::event {

// Attribute escaping: & < > " (& first) and every control character as "&#N;".
std::string event_attr_escape(std::string_view text);
// The attribute escaping undone in one pass: &lt; &gt; &quot; &amp; and "&#N;" (a Unicode
// scalar value in decimal); anything else stays as written, so "&amp;lt;" reads "&lt;".
std::string event_attr_unescape(std::string_view text);
// Body escaping: the attribute escaping, but every LF becomes "<br>".
std::string event_body_escape(std::string_view text);

// The unescaped value of key="…" in the opening tag that starts `tag` (up to its first ">");
// nothing when absent, unterminated or empty. The key is matched as written.
std::optional<std::string> attr_value(std::string_view tag, std::string_view key);

// True when the body already is an envelope: starts with "<EVENT " and ends with "</EVENT>".
bool body_is_typed_event_envelope(std::string_view body);
// True when the body is a pulse text (starts with "PULSE_TRIGGER").
bool body_skips_event_wrap(std::string_view body);

// The message envelope: <EVENT type="msg" from="…">…</EVENT>.
std::string compose_msg_event(std::string_view from, std::string_view body);

// The from attribute of the first "<EVENT " tag; nothing when absent, unterminated or empty.
std::optional<std::string> parse_event_from_attr(std::string_view message);
// The sender of `message` when its first envelope is a message envelope (type "msg") that
// names one; nothing otherwise.
std::optional<std::string> msg_envelope_sender(std::string_view message);

// <EVENT type="file_drop" kind="…" path="…" from="…"></EVENT>, each value attribute-escaped.
std::string compose_file_drop_event(std::string_view kind, std::string_view path,
                                    std::string_view from);
// True when the text holds the opening of a file_drop event (ASCII letter case ignored).
bool holds_file_drop_tag(std::string_view text);
// (kind, path) of the first file_drop event in `msg`: kind "commune" or "signoff", a path that
// ends "-<kind>.md" and holds "/.claude/". Nothing for anything else. The tag is found without
// regard to ASCII letter case; the values keep theirs.
std::optional<std::pair<std::string, std::string>> parse_file_drop_event(std::string_view msg);

// <EVENT type="commune" timestamp="…">…</EVENT>: the timestamp as it is, the body escaped so
// that it can never close the envelope.
std::string compose_commune_payload(std::string_view timestamp, std::string_view body);

// <EVENT type="echo_commune" from="…" timestamp="…" note="…">…</EVENT>, every part escaped.
std::string compose_echo_commune_envelope(std::string_view from, std::string_view timestamp,
                                          std::string_view note, std::string_view body);
// True when the text is one echo_commune envelope (a summariser's brief) and nothing else.
bool is_echo_commune_envelope(std::string_view text);

// True when a body may be printed unchanged: a pulse text or a typed envelope, on one line.
// A body with a line break goes inside a message envelope, so that no sender can print lines
// that read as events of their own.
bool body_passes_raw(std::string_view body);

// The line one delivered message prints as (without its LF).
std::string event_line(std::string_view from, std::string_view body);

// <EVENT type="init_signoff" timestamp="TS">BODY</EVENT>, not escaped. BODY is
// "Signoff initiated by Self", followed by "<br><br>FINAL COMMUNE:<br>" and the message when a
// message is given (an empty one included), its line breaks (LF, CR, CRLF) written as "<br>"
// and its other control characters as "&#N;", so that the envelope stays one line.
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
