#pragma once
// ASCII rules for texts whose letters only matter in ASCII (names, tags, keywords): every byte
// outside A-Z, UTF-8 included, stays as it is, so offsets in a lowered text are those of the
// original.
#include <string>
#include <string_view>

namespace base::ascii {

// `c` with A-Z lower-cased.
constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The text with A-Z lower-cased.
std::string lower(std::string_view text);

// True when the two texts are equal once A-Z are lower-cased.
bool equal_ignoring_case(std::string_view a, std::string_view b);

// True when `text` starts with `prefix`, A-Z lower-cased in both.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix);

// True when `needle` occurs in `text`, A-Z lower-cased in both.
bool contains_ignoring_case(std::string_view text, std::string_view needle);

// True when a byte of the text is a C0 control character or DEL.
bool has_control_char(std::string_view text);

}  // namespace base::ascii
