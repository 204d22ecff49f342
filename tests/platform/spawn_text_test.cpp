// The Windows command line and environment block, checked against the reading rules of the
// Windows command-line parser (a reference reader below).
#include <gtest/gtest.h>

#include "base/utf8.hpp"
#include "platform/spawn.hpp"

namespace {

using platform::spawn::build_command_line;
using platform::spawn::quote_windows_arg;

// The arguments after the program name as the Windows parser reads them: blanks separate
// outside quotes; 2n backslashes before a quote give n and the quote toggles quoting, 2n+1 give
// n and a literal quote; other backslashes are literal; "" inside quotes is a literal quote.
std::vector<std::string> read_windows_args(const std::string& line) {
    // i walks the whole line: first past the program name, then through each argument in turn.
    std::size_t i = 0;
    // The program name: up to the next quote when it starts with one, taken literally.
    if (i < line.size() && line[i] == '"') {
        // Without a closing quote the rest of the line is the program name and no arguments
        // follow.
        i = line.find('"', 1);
        // i + 1 steps past the closing quote. Text right after it, with no blank between, starts
        // the first argument.
        i = i == std::string::npos ? line.size() : i + 1;
    } else {
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    }
    std::vector<std::string> args;
    // Each pass reads one argument. Leading blanks are skipped first, so trailing blanks on the
    // line add no empty argument.
    for (;;) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= line.size()) return args;
        std::string arg;
        bool quoted = false;
        while (i < line.size()) {
            const char c = line[i];
            // An unclosed quote therefore runs to the end of the line, blanks included.
            if (!quoted && (c == ' ' || c == '\t')) break;
            if (c == '\\') {
                // n counts the whole run of backslashes. For example, \\\" gives n = 3: one
                // backslash, then a literal quote.
                std::size_t n = 0;
                while (i < line.size() && line[i] == '\\') ++n, ++i;
                if (i < line.size() && line[i] == '"') {
                    arg.append(n / 2, '\\');
                    // With odd n the last backslash escapes the quote. With even n the quote is
                    // left for the next pass, where it toggles quoting.
                    if (n % 2 == 1) {
                        arg += '"';
                        ++i;
                    }
                } else {
                    // No quote follows, so every backslash stays, as in a\b or \\server.
                    arg.append(n, '\\');
                }
            } else if (c == '"') {
                // Outside quotes, "" toggles twice and adds nothing. That is how a lone "" reads
                // back as an empty argument.
                if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
                    arg += '"';
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else {
                arg += c;
                ++i;
            }
        }
        // An argument made only of quotes is still pushed, as the empty string.
        args.push_back(arg);
    }
}

TEST(WindowsCommandLine, QuotingTable) {
    const struct {
        const char* arg;
        const char* quoted;
    } cases[] = {
        {"", R"("")"},
        {"poll", R"("poll")"},
        {"a b", R"("a b")"},
        {R"(a"b)", R"("a\"b")"},
        {R"(a\b)", R"("a\b")"},
        {R"(a\)", R"("a\\")"},
        {R"(a\\)", R"("a\\\\")"},
        {R"(a\"b)", R"("a\\\"b")"},
        {R"(\\server\share\)", R"("\\server\share\\")"},
        {R"(")", R"("\"")"},
    };
    for (const auto& c : cases) EXPECT_EQ(quote_windows_arg(c.arg), c.quoted) << c.arg;
}

TEST(WindowsCommandLine, EveryArgumentReadsBackExactly) {
    // The list holds blanks, tabs, quotes, runs of backslashes before quotes and at the end, and
    // non-ASCII text, each read back through read_windows_args.
    const std::vector<std::string> args{"",          "poll",
                                        "a b",       R"(a"b)",
                                        R"(a\)",     R"(a\\)",
                                        R"(a\"b)",   R"(\\\")",
                                        "\"\"",      "tab\there",
                                        "trailing ", R"(C:\Program Files\x\)",
                                        "é ü",       "--pulse-interval",
                                        "60",        R"(x\\"y\z)"};
    const std::string line = build_command_line(R"(C:\kvr\bin\zib.exe)", args);
    // rfind(..., 0) == 0 tests for a prefix: the program is quoted and followed by exactly one
    // blank.
    EXPECT_EQ(line.rfind(R"("C:\kvr\bin\zib.exe" )", 0), 0u) << line;
    EXPECT_EQ(read_windows_args(line), args) << line;
}

TEST(WindowsCommandLine, CallersPlainArgumentsAreTheTextBetweenQuotes) {
    EXPECT_EQ(build_command_line(R"(C:\zib.exe)", {"poll", "alpha-psyche", "listen", "--once"}),
              R"("C:\zib.exe" "poll" "alpha-psyche" "listen" "--once")");
    // With no arguments the line is only the quoted program, with no trailing blank.
    EXPECT_EQ(build_command_line("zib", {}), R"("zib")");
}

TEST(WindowsEnvironmentBlock, PairsInOrderEachEndedByNulThenOneMore) {
    using platform::spawn::build_environment_block;
    // An empty list gives an empty block, not a pair of NULs.
    EXPECT_TRUE(build_environment_block({}).empty());
    // The length of 19 is needed because the literal holds NULs. It is 4 + 4 + 4 for the three
    // pairs, 6 for "Path=" plus its NUL, and 1 closing NUL. Duplicate keys keep their order, and
    // an empty value keeps its "=".
    const std::u16string expected(u"A=1\0B=\u00e9\0A=2\0Path=\0\0", 19);
    EXPECT_EQ(build_environment_block({{"A", "1"}, {"B", "\xC3\xA9"}, {"A", "2"}, {"Path", ""}}),
              expected);
}

TEST(WindowsEnvironmentBlock, Utf16Conversion) {
    using base::utf8::to_utf16;
    EXPECT_EQ(to_utf16("abc"), u"abc");
    EXPECT_EQ(to_utf16("\xE2\x9A\xA0"), u"\u26a0");
    // A four-byte sequence becomes a surrogate pair of two code units.
    EXPECT_EQ(to_utf16("\xF0\x9F\x98\x80"), std::u16string({char16_t(0xD83D), char16_t(0xDE00)}));
    // The literal is split so the b is not read as more hex digits of \xFF. The invalid byte
    // becomes U+FFFD and its neighbours are kept.
    EXPECT_EQ(to_utf16("a\xFF"
                       "b"),
              u"a\uFFFDb");
    // An embedded NUL survives because both strings carry an explicit length.
    EXPECT_EQ(to_utf16(std::string("a\0b", 3)), std::u16string(u"a\0b", 3));
}

}  // namespace
