// The program's words and output bytes as they cross the process boundary: on Windows the
// command line is wide and the standard streams could translate line ends.
#include <gtest/gtest.h>

#include <string>

#include "support/test_support.hpp"

namespace {

using testsupport::run_zib;

TEST(ProgramBoundary, NonAsciiArgumentsArriveAsUtf8) {
    testsupport::TempHome home;
    // Latin, a BMP symbol, a character outside the BMP (a surrogate pair in UTF-16), a quote.
    const std::string word = "\xC3\xA9\xE2\x9A\xA0\xF0\x9F\x98\x80\"x";
    const auto r = run_zib({word});
    EXPECT_EQ(r.exit_code, 64);
    EXPECT_NE(r.err.find("unrecognized command '" + word + "'"), std::string::npos) << r.err;
}

TEST(ProgramBoundary, OutputLinesEndInLineFeedOnly) {
    testsupport::TempHome home;
    const auto help = run_zib({"--help"});
    ASSERT_EQ(help.exit_code, 0);
    ASSERT_NE(help.out.find('\n'), std::string::npos);
    EXPECT_EQ(help.out.find('\r'), std::string::npos);
    const auto bad = run_zib({"no-such-command"});
    ASSERT_NE(bad.err.find('\n'), std::string::npos);
    EXPECT_EQ(bad.err.find('\r'), std::string::npos);
}

}  // namespace
