#pragma once
// UTF-8 checks and conversions shared by readers of outside text (environment, files, frames).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base::utf8 {

// Byte offset of the first invalid UTF-8 sequence, or nothing when the text is valid.
std::optional<std::size_t> first_invalid(std::string_view text);

// True when the whole text is valid UTF-8 (overlongs, surrogates and values above U+10FFFF
// refused).
bool valid(std::string_view text);

// The text with every invalid sequence replaced by U+FFFD.
std::string lossy(std::string_view text);

// The text as UTF-16 (as Windows takes it); invalid UTF-8 becomes U+FFFD.
std::u16string to_utf16(std::string_view text);
// UTF-16 text (as Windows hands it out) as UTF-8: nothing when it holds an unpaired surrogate.
std::optional<std::string> from_utf16(std::u16string_view text);
// The same with every unpaired surrogate replaced by U+FFFD.
std::string from_utf16_lossy(std::u16string_view text);

// Largest n <= limit such that text[0, n) ends on a character boundary.
std::size_t floor_char_boundary(std::string_view text, std::size_t limit);

// The text as a double-quoted literal for diagnostics: quote and backslash escaped; tab, CR,
// LF and NUL as \t \r \n \0; other controls, combining marks and invisible characters as
// \u{hex}; everything else as it is; invalid sequences replaced by U+FFFD.
std::string debug_quoted(std::string_view text);

// The text without leading / trailing / surrounding Unicode white space (ASCII blanks, tabs,
// line ends, U+00A0, U+2000..U+200A, U+3000 ...). Bytes that are not valid UTF-8 are kept.
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
std::string_view trim(std::string_view text);
// The pieces of the text between runs of Unicode white space (as trim counts it); no piece is
// empty. Bytes that are not valid UTF-8 belong to the pieces.
std::vector<std::string_view> split_white_space(std::string_view text);
// The text without leading and trailing ASCII white space (blank, tab, LF, VT, FF, CR) only.
std::string_view trim_ascii(std::string_view text);

// The control character (C0, DEL, or a C1 control, encoded C2 80..C2 9F) that starts at byte
// `at`, with its length in bytes; nothing when the text holds none there.
struct Control {
    char32_t code;
    std::size_t length;
};
std::optional<Control> control_at(std::string_view text, std::size_t at);

// Appends the UTF-8 form of a Unicode scalar value.
void append_code_point(std::string& out, char32_t cp);

// The text fit for a terminal: invalid sequences replaced by U+FFFD, and every control character
// (C0, DEL, C1: escape sequences included) written as an escape such as "\n", "\t" or "\u{1b}".
// Everything else, backslashes included, stays as it is.
std::string printable(std::string_view text);

}  // namespace base::utf8
