/*
 * Builds the text-level ASCII case rules on the header's per-character lower, so only A to Z ever
 * change and every result keeps the input's length and byte offsets.
 */
#include "base/ascii.hpp"

namespace base::ascii {

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lower(c);
    return out;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           equal_ignoring_case(text.substr(0, prefix.size()), prefix);
}

bool contains_ignoring_case(std::string_view text, std::string_view needle) {
    // Both texts are lowered into copies first; an empty needle is found at offset 0, so it
    // matches any text, the empty one included.
    return lower(text).find(lower(needle)) != std::string::npos;
}

bool has_control_char(std::string_view text) {
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f) return true;
    }
    return false;
}

}  // namespace base::ascii
