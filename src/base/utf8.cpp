/*
 * Validates, repairs, converts and escapes UTF-8. The strict sequence_length(text, i) drives
 * first_invalid, valid and lossy. to_utf16 and debug_quoted first pass text through lossy, so they
 * can then decode by lead byte without further checks. The trim and split functions use the
 * lead-byte-only sequence_length overload and confirm each character through decode, leaving
 * undecodable bytes in place. printable relies on control_at to find the controls it escapes.
 */
#include "base/utf8.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace base::utf8 {
namespace {

// Length of the valid sequence starting at text[i], or 0 when it is invalid.
std::size_t sequence_length(std::string_view text, std::size_t i) {
    // Bytes are read unsigned, and `left` is checked before any continuation byte is read, so no
    // read passes the end.
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = b(i);
    const std::size_t left = text.size() - i;
    if (c < 0x80) return 1;
    auto cont = [&](std::size_t k) { return (b(k) & 0xC0) == 0x80; };
    // C0 and C1 are refused as leads because they could only start an overlong two-byte form.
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
    // Reached by bare continuation bytes 80..BF, by C0 and C1, and by F5..FF.
    return 0;
}

}  // namespace

std::optional<std::size_t> first_invalid(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t n = sequence_length(text, i);
        // Example: "a\xC3" stops at 1, since C3 needs two bytes and only one is left.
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
        // Each failing byte is replaced and skipped on its own. A cut-off "\xE2\x82" gives two
        // U+FFFD, one for E2 and one for the stray 82.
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

void append_code_point(std::string& out, char32_t cp) {
    // cp is not checked, so the caller must pass a scalar value. Example: U+20AC gives E2 82 AC.
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

namespace {

// UTF-16 to UTF-8; false when an unpaired surrogate was replaced by U+FFFD.
bool utf16_to_utf8(std::u16string_view text, std::string& out) {
    bool clean = true;
    // Appends to `out` rather than replacing it, and the reserve assumes at least one byte per
    // unit.
    out.reserve(out.size() + text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t u = text[i];
        // A high surrogate joins only with a low one right after it: D83D DE00 gives 0x10000 +
        // (0x3D << 10 | 0x200) = U+1F600. A lone high or low unit falls to the next branch.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            append_code_point(out,
                              0x10000 + ((char32_t(u - 0xD800) << 10) | (text[i + 1] - 0xDC00)));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            append_code_point(out, 0xFFFD);
            clean = false;
        } else {
            append_code_point(out, u);
        }
    }
    return clean;
}

}  // namespace

std::optional<std::string> from_utf16(std::u16string_view text) {
    std::string out;
    // Any replacement fails the whole conversion.
    if (!utf16_to_utf8(text, out)) return std::nullopt;
    return out;
}

std::string from_utf16_lossy(std::u16string_view text) {
    std::string out;
    (void)utf16_to_utf8(text, out);
    return out;
}

std::u16string to_utf16(std::string_view text) {
    // After lossy every sequence is well formed, so its length follows from the lead byte alone
    // and the continuation loop never reads past the end.
    const std::string valid = lossy(text);
    std::u16string out;
    out.reserve(valid.size());
    std::size_t i = 0;
    while (i < valid.size()) {
        const auto b = [&](std::size_t k) { return static_cast<unsigned char>(valid[k]); };
        char32_t cp = 0;
        std::size_t len = 0;
        if (b(i) < 0x80) {
            cp = b(i), len = 1;
        } else if (b(i) < 0xE0) {
            cp = b(i) & 0x1F, len = 2;
        } else if (b(i) < 0xF0) {
            cp = b(i) & 0x0F, len = 3;
        } else {
            cp = b(i) & 0x07, len = 4;
        }
        for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (b(i + k) & 0x3F);
        i += len;
        // Beyond U+FFFF the remaining 20 bits split into a surrogate pair: U+1F600 leaves 0xF600,
        // giving D83D and DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

std::size_t floor_char_boundary(std::string_view text, std::size_t limit) {
    // Walks back over continuation bytes only. For "é" (C3 A9), a limit of 1 gives 0.
    if (limit >= text.size()) return text.size();
    std::size_t n = limit;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return n;
}

namespace {

// Decodes without checks. debug_quoted calls it only on lossy output, with n from the strict
// sequence_length, which is then never 0.
char32_t decode_at(std::string_view text, std::size_t i, std::size_t n) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
    if (n == 1) return b(0);
    if (n == 2) return (char32_t(b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    if (n == 3) return (char32_t(b(0) & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    return (char32_t(b(0) & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) |
           (char32_t(b(2) & 0x3F) << 6) | (b(3) & 0x3F);
}

// Characters a reader could not see or that would join the previous one: controls, combining
// marks, invisible format characters, separators other than the blank, unassigned specials.
bool shown_escaped(char32_t c) {
    struct Range {
        char32_t lo, hi;
    };
    static constexpr Range kRanges[] = {
        {0x00, 0x1F},     {0x7F, 0x9F},     {0xAD, 0xAD},       {0x300, 0x36F},
        {0x483, 0x489},   {0x591, 0x5BD},   {0x600, 0x605},     {0x610, 0x61A},
        {0x61C, 0x61C},   {0x64B, 0x65F},   {0x6DD, 0x6DD},     {0x70F, 0x70F},
        {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x180E, 0x180E},   {0x200B, 0x200F},
        {0x2028, 0x202F}, {0x205F, 0x206F}, {0x20D0, 0x20FF},   {0xD800, 0xDFFF},
        {0xE000, 0xF8FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F},   {0xFEFF, 0xFEFF},
        {0xFFF9, 0xFFFB}, {0xFFFE, 0xFFFF}, {0xE0000, 0xE0FFF}, {0xF0000, 0x10FFFF},
    };
    // Bounds are inclusive and any matching range returns true, so the table's order does not
    // matter.
    for (const auto& r : kRanges)
        if (c >= r.lo && c <= r.hi) return true;
    return false;
}

}  // namespace

std::string debug_quoted(std::string_view raw) {
    // Working on lossy text means each step advances at least one byte and each character decodes.
    const std::string text = lossy(raw);
    std::string out = "\"";
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t n = sequence_length(text, i);
        const char32_t c = decode_at(text, i, n);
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
            case '\0':
                out += "\\0";
                break;
            default:
                if (shown_escaped(c))
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
                else
                    out.append(text, i, n);
        }
        i += n;
    }
    return out + "\"";
}

namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// The code point of the well-formed sequence text[at, at + len), or nothing.
std::optional<char32_t> decode(std::string_view text, std::size_t at, std::size_t len) {
    const auto seq = text.substr(at, len);
    // substr clamps at the end, so a lead claiming more bytes than remain fails valid and gives
    // nothing.
    if (seq.empty() || !valid(seq)) return std::nullopt;
    const auto b0 = static_cast<unsigned char>(seq[0]);
    if (len == 1) return b0 < 0x80 ? std::optional<char32_t>(b0) : std::nullopt;
    // The mask keeps the lead's payload bits: 0x1F for two bytes, 0x0F for three and 0x07 for
    // four.
    char32_t c = b0 & (0xFF >> (len + 1));
    for (std::size_t i = 1; i < len; ++i)
        c = (c << 6) | (static_cast<unsigned char>(seq[i]) & 0x3F);
    return c;
}

// Gives the length a lead byte claims, without looking at what follows. It returns 0 for
// continuation bytes and F8..FF.
std::size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 0;
}

}  // namespace

std::string_view trim_start(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t len = sequence_length(static_cast<unsigned char>(text[i]));
        const auto c = len ? decode(text, i, len) : std::nullopt;
        // Stops at the first character that is not white space or does not decode, so invalid
        // bytes and everything after them are kept.
        if (!c || !is_white_space(*c)) break;
        i += len;
    }
    return text.substr(i);
}

std::string_view trim_end(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        std::size_t start = end - 1;
        // Steps back over at most three continuation bytes to the start of the last character,
        // since no sequence is longer than four bytes.
        while (start > 0 && end - start < 4 &&
               (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        const auto c = decode(text, start, end - start);
        // The lead must claim exactly the bytes found, so they form one whole character; anything
        // else ends the trim.
        if (!c || sequence_length(static_cast<unsigned char>(text[start])) != end - start ||
            !is_white_space(*c))
            break;
        end = start;
    }
    return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t piece = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t len = sequence_length(static_cast<unsigned char>(text[i]));
        const auto c = len ? decode(text, i, len) : std::nullopt;
        // An undecodable byte advances one byte and stays in the current piece. A decodable
        // non-space advances by its length.
        if (!c || !is_white_space(*c)) {
            i += c ? len : 1;
            continue;
        }
        // The i > piece test drops the empty gaps between adjacent white space, so "a  b" gives
        // "a" and "b".
        if (i > piece) pieces.push_back(text.substr(piece, i - piece));
        i += len;
        piece = i;
    }
    if (i > piece) pieces.push_back(text.substr(piece, i - piece));
    return pieces;
}

std::string printable(std::string_view text) {
    const std::string clean = lossy(text);
    std::string out;
    out.reserve(clean.size());
    for (std::size_t i = 0; i < clean.size(); ++i) {
        // Scans the bytes of valid text. C2 is never a continuation byte, so only a real
        // U+0080..U+009F matches as two bytes, and multibyte characters are copied byte by byte.
        const auto control = control_at(clean, i);
        if (!control)
            out += clean[i];
        else if (control->code == '\n')
            out += "\\n";
        else if (control->code == '\r')
            out += "\\r";
        else if (control->code == '\t')
            out += "\\t";
        else
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(control->code));
        if (control) i += control->length - 1;
    }
    return out;
}

std::string_view trim_ascii(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n\v\f\r";
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

std::optional<Control> control_at(std::string_view text, std::size_t at) {
    if (at >= text.size()) return std::nullopt;
    const auto c = static_cast<unsigned char>(text[at]);
    if (c < 0x20 || c == 0x7F) return Control{c, 1};
    if (c == 0xC2 && at + 1 < text.size()) {
        const auto next = static_cast<unsigned char>(text[at + 1]);
        // The code is the second byte, which equals the code point U+0080..U+009F.
        if (next >= 0x80 && next <= 0x9F) return Control{next, 2};
    }
    return std::nullopt;
}

}  // namespace base::utf8
