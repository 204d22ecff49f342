// The built binary: which stream each display goes to, and with which exit status.
#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace {

using testsupport::run_zib;

TEST(CliBinary, HelpGoesToStdoutWithZero) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {}, {"--help"}, {"help", "poll"}, {"live"}, {"signoff", "-h"}}) {
        const auto r = run_zib(args);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_NE(r.out.find("Usage: zib"), std::string::npos) << r.out;
        EXPECT_EQ(r.err, "");
    }
    const auto top = run_zib({});
    EXPECT_TRUE(top.out.starts_with("Carrier zib messaging for Claude Code\n"));
    EXPECT_TRUE(run_zib({"live"}).out.starts_with("Live agent subcommands\n"));
}

TEST(CliBinary, VersionGoesToStdoutWithZero) {
    for (const char* flag : {"--version", "-V"}) {
        const auto r = run_zib({flag});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, "zib " ZIB_VERSION "\n");
        EXPECT_EQ(r.err, "");
    }
}

// Usage errors never exit 0, nor 2 (a poll deferring a hand-off owns 2).
TEST(CliBinary, UsageErrorGoesToStderrWith64) {
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"pol", "x"},
                                               {"poll", "me", "--version"},
                                               {"list", "--all", "--offline"},
                                               {"_psyche-wrapper", "a", "60", "-1", "s"},
                                               {"live", "timed-pulse", "a", "+1h", "x"}}) {
        const auto r = run_zib(args);
        EXPECT_EQ(r.exit_code, 64);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
        EXPECT_NE(r.err.find("Usage: zib"), std::string::npos) << r.err;
    }
}

}  // namespace
