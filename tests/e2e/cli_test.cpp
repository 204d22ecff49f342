// The built binary: which stream each display goes to, and with which exit status.
#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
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

// Usage errors never exit 0, nor 2 (a poll deferring a hand-off owns 2), and look alike
// whether the grammar finds them or the command does: the command's usage line included.
TEST(CliBinary, UsageErrorGoesToStderrWith64) {
    testsupport::TempHome home;
    const struct {
        std::vector<std::string> args;
        std::string usage;
    } cases[] = {
        {{"pol", "x"}, "Usage: zib <COMMAND>"},
        {{"poll", "me", "--version"}, "Usage: zib poll "},
        {{"list", "--all", "--offline"}, "Usage: zib list "},
        {{"_psyche-wrapper", "a", "60", "-1", "s"}, "Usage: zib _psyche-wrapper "},
        {{"live", "timed-pulse", "a", "+1h", "x"}, "Usage: zib live "},
        // What the grammar cannot say, the command says the same way.
        {{"stop"}, "Usage: zib stop "},
        {{"live", "stop"}, "Usage: zib live stop "},
        {{"ring", "ann"}, "Usage: zib ring "},
        {{"signoff", "ann", "maybe"}, "Usage: zib signoff "},
        {{"live", "signoff", "ann", "maybe"}, "Usage: zib live signoff "},
    };
    for (const auto& c : cases) {
        const auto r = run_zib(c.args, {.stdin_text = "hi"});
        EXPECT_EQ(r.exit_code, 64) << c.usage;
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
        EXPECT_NE(r.err.find("\n" + c.usage), std::string::npos) << r.err;
    }
    EXPECT_FALSE(fs::exists(home.zibery() / "ann"));
}

}  // namespace
