// UTF-8 and UTF-16 against a decoder of this file's own, written from the Unicode Standard's
// definitions (the well-formed UTF-8 byte sequences, the UTF-16 encoding form, the White_Space
// property): the input read as UTF-8 and as little-endian UTF-16 code units gives the same
// characters, boundaries, replacements and white space as that decoder says.
#include "base/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"

namespace {

namespace utf8 = base::utf8;

// One decoded piece: a character, or one byte that begins no well-formed sequence.
struct Unit {
    char32_t cp = 0;
    std::size_t at = 0;
    std::size_t len = 1;
    bool ok = false;
};

// The well-formed byte sequences: the lead byte sets the length and the range of the second
// byte; every later byte is 80..BF.
std::vector<Unit> decode(std::string_view s) {
    std::vector<Unit> out;
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::size_t len = 0;
        unsigned lo = 0x80, hi = 0xBF;
        char32_t cp = 0;
        if (b <= 0x7F) {
            out.push_back({b, i, 1, true});
            ++i;
            continue;
        }
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2, cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3, cp = b & 0x0F;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4, cp = b & 0x07;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        }
        bool ok = len > 0 && i + len <= s.size();
        for (std::size_t k = 1; ok && k < len; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            const unsigned min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
            if (c < min || c > max) ok = false;
            cp = (cp << 6) | (c & 0x3F);
        }
        if (ok) {
            out.push_back({cp, i, len, true});
            i += len;
        } else {
            out.push_back({0xFFFD, i, 1, false});
            ++i;
        }
    }
    return out;
}

// The UTF-8 form of a scalar value: 7, 11, 16 or 21 bits spread over one to four bytes.
std::string encode(char32_t cp) {
    std::string out;
    if (cp <= 0x7F) {
        out += static_cast<char>(cp);
    } else if (cp <= 0x7FF) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp <= 0xFFFF) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

// UTF-16 code units to scalar values: a high surrogate followed by a low one is one character;
// any other surrogate stands alone (nothing, or U+FFFD when `lossy`).
std::optional<std::u32string> decode16(std::u16string_view u, bool lossy) {
    std::u32string out;
    for (std::size_t i = 0; i < u.size(); ++i) {
        const char32_t w = u[i];
        if (w >= 0xD800 && w <= 0xDBFF && i + 1 < u.size() && u[i + 1] >= 0xDC00 &&
            u[i + 1] <= 0xDFFF) {
            out += 0x10000 + ((w - 0xD800) << 10) + (char32_t(u[i + 1]) - 0xDC00);
            ++i;
        } else if (w >= 0xD800 && w <= 0xDFFF) {
            if (!lossy) return std::nullopt;
            out += 0xFFFD;
        } else {
            out += w;
        }
    }
    return out;
}

std::u16string encode16(char32_t cp) {
    if (cp < 0x10000) return std::u16string(1, static_cast<char16_t>(cp));
    cp -= 0x10000;
    return {static_cast<char16_t>(0xD800 + (cp >> 10)),
            static_cast<char16_t>(0xDC00 + (cp & 0x3FF))};
}

bool white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

bool white(const Unit& u) { return u.ok && white_space(u.cp); }

bool control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::vector<Unit> units = decode(text);

    std::optional<std::size_t> first_bad;
    std::string replaced;
    std::u16string wide;
    for (const auto& u : units) {
        if (!u.ok && !first_bad) first_bad = u.at;
        replaced += u.ok ? std::string(text.substr(u.at, u.len)) : encode(0xFFFD);
        wide += encode16(u.cp);
    }
    FUZZ_CHECK(utf8::first_invalid(text) == first_bad);
    FUZZ_CHECK(utf8::valid(text) == !first_bad);
    FUZZ_CHECK(utf8::lossy(text) == replaced);
    FUZZ_CHECK(utf8::to_utf16(text) == wide);
    FUZZ_CHECK(utf8::from_utf16(wide) == replaced);

    // Boundaries: the largest one at or below each limit.
    std::vector<std::size_t> floor(text.size() + 1, 0);
    for (const auto& u : units)
        for (std::size_t k = u.at; k < u.at + u.len; ++k) floor[k] = u.at;
    floor[text.size()] = text.size();
    for (std::size_t limit = 0; limit <= text.size() + 1; ++limit) {
        const std::size_t want = limit < text.size() ? floor[limit] : text.size();
        if (!first_bad) FUZZ_CHECK(utf8::floor_char_boundary(text, limit) == want);
        const std::size_t got = utf8::floor_char_boundary(text, limit);
        FUZZ_CHECK(got <= limit || got == text.size());
    }

    // Controls where a character starts; text fit for a terminal holds none and is UTF-8.
    for (const auto& u : units) {
        const auto c = utf8::control_at(text, u.at);
        if (u.ok && control(u.cp)) {
            FUZZ_CHECK(c && c->code == u.cp && c->length == u.len);
        } else if (u.ok) {
            FUZZ_CHECK(!c);
        }
    }
    const std::string shown = utf8::printable(text);
    for (const auto& u : decode(shown)) FUZZ_CHECK(u.ok && !control(u.cp));

    // White space around and between the pieces; a byte that begins no character is none.
    std::size_t lead = 0;
    while (lead < units.size() && white(units[lead])) ++lead;
    std::size_t tail = units.size();
    while (tail > 0 && white(units[tail - 1])) --tail;
    const std::size_t from = lead < units.size() ? units[lead].at : text.size();
    const std::size_t to = tail > 0 ? units[tail - 1].at + units[tail - 1].len : 0;
    FUZZ_CHECK(utf8::trim_start(text) == text.substr(from));
    FUZZ_CHECK(utf8::trim_end(text) == text.substr(0, to));
    FUZZ_CHECK(utf8::trim(text) == (from < to ? text.substr(from, to - from) : ""));
    std::vector<std::string_view> pieces;
    std::size_t piece = 0;
    bool in_piece = false;
    for (const auto& u : units) {
        if (white(u)) {
            if (in_piece) pieces.push_back(text.substr(piece, u.at - piece));
            in_piece = false;
        } else if (!in_piece) {
            piece = u.at;
            in_piece = true;
        }
    }
    if (in_piece) pieces.push_back(text.substr(piece));
    FUZZ_CHECK(utf8::split_white_space(text) == pieces);

    // The input as UTF-16 code units, as Windows hands text out.
    std::u16string units16;
    for (std::size_t i = 0; i + 1 < size; i += 2)
        units16 += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    const auto strict = decode16(units16, false);
    const auto loose = decode16(units16, true);
    std::string want_loose;
    for (const char32_t c : *loose) want_loose += encode(c);
    FUZZ_CHECK(utf8::from_utf16_lossy(units16) == want_loose);
    FUZZ_CHECK(utf8::from_utf16(units16) ==
               (strict ? std::optional<std::string>(want_loose) : std::nullopt));
    if (strict) FUZZ_CHECK(utf8::to_utf16(want_loose) == units16);
    return 0;
}
