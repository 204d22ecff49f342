/*
 * enabled is checked against KVR_TRACE values, and the exact bytes written to stderr by the eprint
 * status and warning helpers are captured.
 */
#include <gtest/gtest.h>

#include <vector>

#include "base/eprint.hpp"
#include "platform/trace.hpp"
#include "support/test_support.hpp"

namespace {

TEST(Trace, EnabledTable) {
    struct Case {
        std::optional<std::string> value;
        bool on;
    };
    // Only an unset variable, an empty value and exactly "0" turn tracing off. "00", padded zeros
    // and "false" count as on.
    std::vector<Case> cases = {{std::nullopt, false}, {"", false},   {"0", false},
                               {"1", true},           {"yes", true}, {"00", true},
                               {" 0", true},          {"0 ", true},  {"false", true}};
#ifndef _WIN32  // a value that is not UTF-8 (Windows keeps the environment in UTF-16)
    // A byte that is not valid UTF-8 reads as off.
    cases.push_back({"\xFF", false});
#endif
    for (const auto& c : cases) {
        testsupport::ScopedEnv env("KVR_TRACE", c.value);
        EXPECT_EQ(platform::trace::enabled(), c.on) << c.value.value_or("<unset>");
    }
}

// A changed value is seen at once, so enabled keeps no cached result.
TEST(Trace, ReadAgainOnEveryCall) {
    testsupport::ScopedEnv env("KVR_TRACE", "1");
    EXPECT_TRUE(platform::trace::enabled());
    testsupport::ScopedEnv changed("KVR_TRACE", "0");
    EXPECT_FALSE(platform::trace::enabled());
}

using testsupport::captured_stderr;

TEST(Eprint, StatusAndWarningBytes) {
    // A status line is the icon, one blank and the text, inside one colour sequence and a reset,
    // then a newline.
    EXPECT_EQ(captured_stderr(
                  [] { base::eprint_status("\xE2\x9C\x96", "CLEANED:alpha (session cleanup)"); }),
              "\x1b[36m\xE2\x9C\x96 CLEANED:alpha (session cleanup)\x1b[0m\n");
    // The braces come out as written, so the text is not treated as a format string.
    EXPECT_EQ(captured_stderr([] { base::eprint_warning("disk {} full"); }),
              "\x1b[31m\xE2\x9A\xA0 disk {} full\x1b[0m\n");
    // Empty icon and text still leave the separating blank and the newline.
    EXPECT_EQ(captured_stderr([] { base::eprint_status("", ""); }), "\x1b[36m \x1b[0m\n");
}

}  // namespace
