// Text piped from a Windows console: CR LF line ends and the console's code page.
#include <gtest/gtest.h>

#include "platform/console_text.hpp"
#include "support/test_support.hpp"

namespace {

using platform::console_text::from_console;

TEST(ConsoleText, LineEndsAndCodePage) {
    const struct {
        const char* what;
        std::string in, out;
    } cases[] = {
        {"CR LF becomes LF", "one\r\ntwo\r\n", "one\ntwo\n"},
        {"a lone CR stays", "a\rb\r", "a\rb\r"},
        {"UTF-8 as it is", "caf\xC3\xA9\r\n", "caf\xC3\xA9\n"},
        // 0x82 and 0x81 are é and ü in the OEM code pages of Western and Central Europe.
        {"the console's code page", "h\x82llo \x81\r\n", "h\xC3\xA9llo \xC3\xBC\n"},
        {"nothing", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(from_console(c.in), c.out) << c.what;
}

// Through the binary: what `echo` in cmd pipes into `zib send` arrives as the user typed it.
TEST(ConsoleText, MessageFromCmdIsKeptAsTyped) {
    testsupport::TempHome home;
    const auto r = testsupport::run_zib({"send", "ann", "bob"}, {.stdin_text = "h\x82llo\r\n"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto polled = testsupport::run_zib({"poll", "ann", "--once"});
    EXPECT_EQ(polled.out, "<EVENT type=\"msg\" from=\"bob\">h\xC3\xA9llo<br></EVENT>\n");
}

}  // namespace
