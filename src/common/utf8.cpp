#include "common/utf8.hpp"

#include <fmt/format.h>

namespace common::utf8 {
namespace {

// Length of the valid sequence starting at text[i], or 0 when it is invalid.
std::size_t sequence_length(std::string_view text, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = b(i);
    const std::size_t left = text.size() - i;
    if (c < 0x80) return 1;
    auto cont = [&](std::size_t k) { return (b(k) & 0xC0) == 0x80; };
    // Lead bytes C0 and C1 could only start overlong two-byte forms, and 80..BF are continuation
    // bytes, so all of them fall through to the final return 0, as do F5..FF.
    if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(i + 1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (left < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
        if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
        if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogate
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (left < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
        if (c == 0xF0 && b(i + 1) < 0x90) return 0;   // overlong
        if (c == 0xF4 && b(i + 1) >= 0x90) return 0;  // above U+10FFFF
        return 4;
    }
    return 0;
}

}  // namespace

std::optional<std::size_t> first_invalid(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t n = sequence_length(text, i);
        // The result is a byte offset: for "a\xC3" the two-byte lead at 1 has only 1 byte left, so
        // 1 is returned.
        if (n == 0) return i;
        i += n;
    }
    return std::nullopt;
}

bool valid(std::string_view text) { return !first_invalid(text).has_value(); }

std::string lossy(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t n = sequence_length(text, i);
        // Only one byte is consumed per failure, so a truncated "\xE2\x82" becomes two replacement
        // characters (U+FFFD), one per byte.
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

// Steps back from limit over continuation bytes to the start of a sequence: for "é" (C3 A9) and
// limit 1 the result is 0. A limit at or past the end returns the full size.
std::size_t floor_char_boundary(std::string_view text, std::size_t limit) {
    if (limit >= text.size()) return text.size();
    std::size_t n = limit;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return n;
}

std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : lossy(text)) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                // The unsigned cast keeps the bytes of multibyte sequences, negative as char, out
                // of this branch, so they are copied unchanged; DEL is copied too.
                if (static_cast<unsigned char>(c) < 0x20)
                    out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
                else
                    out += c;
        }
    }
    return out + "\"";
}

std::string printable(std::string_view text) {
    const std::string clean = lossy(text);
    std::string out;
    out.reserve(clean.size());
    for (std::size_t i = 0; i < clean.size(); ++i) {
        const auto c = static_cast<unsigned char>(clean[i]);
        // C1 controls are U+0080..U+009F, encoded C2 80..C2 9F.
        if (c == 0xC2 && i + 1 < clean.size()) {
            const auto next = static_cast<unsigned char>(clean[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(next));
                ++i;
                continue;
            }
        }
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (c < 0x20 || c == 0x7F)
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        else
            out += static_cast<char>(c);
    }
    return out;
}

}  // namespace common::utf8
