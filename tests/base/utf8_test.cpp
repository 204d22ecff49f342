/*
 * Checks four helpers in base::utf8. printable escapes control characters for display, and
 * trim_ascii strips only ASCII white space from both ends. split_white_space cuts text on runs of
 * Unicode white space. from_utf16 refuses unpaired surrogates, while from_utf16_lossy replaces
 * them.
 */
#include "base/utf8.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Printable, ControlCharactersBecomeEscapesOthersStay) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"/home/ana/repo", "/home/ana/repo"},
        {"a\nb\tc\rd", "a\\nb\\tc\\rd"},
        {"\x1b[31mred\x1b[0m", "\\u{1b}[31mred\\u{1b}[0m"},
        {std::string("nul\0x", 5), "nul\\u{0}x"},
        {"del\x7f", "del\\u{7f}"},
        {"csi\xc2\x9b"
         "2J",
         "csi\\u{9b}2J"},
        {"\xc2\xa0nbsp \xc3\xa9 \xe2\x80\x94", "\xc2\xa0nbsp \xc3\xa9 \xe2\x80\x94"},
        {"bad\xff", "bad\xef\xbf\xbd"},
        {"back\\slash \"q\"", "back\\slash \"q\""},
    };
    for (const auto& c : cases) EXPECT_EQ(base::utf8::printable(c.in), c.out) << c.out;
}

}  // namespace

TEST(Utf8TrimAscii, OnlyAsciiWhiteSpaceGoes) {
    // Only space, tab, carriage return, newline, vertical tab and form feed are removed, and only
    // at the ends; inner spaces stay.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},
        {" \t\r\n\v\f", ""},
        {"  PULSE_TRIGGER (x)\n", "PULSE_TRIGGER (x)"},
        {"a b", "a b"},
        {"\xc2\xa0"
         "x"
         "\xc2\xa0",
         "\xc2\xa0"
         "x"
         "\xc2\xa0"},  // no-break space stays
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(base::utf8::trim_ascii(text), want) << text;
}

TEST(Utf8SplitWhiteSpace, PiecesBetweenRunsOfUnicodeWhiteSpace) {
    using Pieces = std::vector<std::string_view>;
    // Empty or all-white-space text gives no pieces at all rather than one empty piece; a
    // truncated sequence at the end stays in the last piece.
    const std::pair<std::string_view, Pieces> cases[] = {
        {"", {}},
        {" \t\r\n", {}},
        {"a", {"a"}},
        {"  a  b\tc\n", {"a", "b", "c"}},
        {"a\xc2\xa0"
         "b\xe3\x80\x80"
         "c\xe2\x80\xa8",
         {"a", "b", "c"}},  // no-break, ideographic space, line separator
        {"k=\xc3\xa9 \xe2\x80\x94", {"k=\xc3\xa9", "\xe2\x80\x94"}},  // other letters stay
        {"bad\xff x\xe2\x80", {"bad\xff", "x\xe2\x80"}},  // invalid bytes belong to pieces
    };
    for (const auto& [text, want] : cases)
        EXPECT_EQ(base::utf8::split_white_space(text), want) << text;
}

TEST(Utf8FromUtf16, PairsJoinAndUnpairedSurrogatesAreInvalid) {
    // The strict form returns nullopt for a lead surrogate followed by a non-trail unit, a lone
    // trail surrogate, or a lead at the very end. The lossy form writes the replacement character
    // in each such place and keeps the rest. A proper pair joins into one four-byte sequence.
    const struct {
        std::u16string in;
        std::optional<std::string> strict;
        std::string lossy;
    } cases[] = {
        {u"", "", ""},
        {u"plain", "plain", "plain"},
        {u"caf\u00e9 \u65e5", "caf\xc3\xa9 \xe6\x97\xa5", "caf\xc3\xa9 \xe6\x97\xa5"},
        {u"\U0001F980", "\xf0\x9f\xa6\x80", "\xf0\x9f\xa6\x80"},
        {std::u16string{u'a', char16_t(0xD800), u'b'}, std::nullopt,
         "a\xef\xbf\xbd"
         "b"},
        {std::u16string{char16_t(0xDC00)}, std::nullopt, "\xef\xbf\xbd"},
        {std::u16string{u'x', char16_t(0xD83E)}, std::nullopt, "x\xef\xbf\xbd"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base::utf8::from_utf16(c.in), c.strict) << c.lossy;
        EXPECT_EQ(base::utf8::from_utf16_lossy(c.in), c.lossy);
    }
}
