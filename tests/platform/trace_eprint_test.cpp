#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "base/eprint.hpp"
#include "platform/trace.hpp"
#include "support/test_support.hpp"

namespace {

TEST(Trace, EnabledTable) {
    const struct {
        std::optional<std::string> value;
        bool on;
    } cases[] = {{std::nullopt, false}, {"", false},    {"0", false}, {"\xFF", false},
                 {"1", true},           {"yes", true},  {"00", true}, {" 0", true},
                 {"0 ", true},          {"false", true}};
    for (const auto& c : cases) {
        testsupport::ScopedEnv env("KVR_TRACE", c.value);
        EXPECT_EQ(platform::trace::enabled(), c.on) << c.value.value_or("<unset>");
    }
}

TEST(Trace, ReadAgainOnEveryCall) {
    testsupport::ScopedEnv env("KVR_TRACE", "1");
    EXPECT_TRUE(platform::trace::enabled());
    ::setenv("KVR_TRACE", "0", 1);
    EXPECT_FALSE(platform::trace::enabled());
}

// Everything written to standard error (fd 2) while `write` runs.
template <class F>
std::string captured_stderr(F write) {
    testsupport::TempDir dir;
    const auto path = dir.path() / "stderr";
    std::fflush(stderr);
    const int saved = ::dup(2);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
    write();
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    return testsupport::read_file(path);
}

TEST(Eprint, StatusAndWarningBytes) {
    EXPECT_EQ(captured_stderr(
                  [] { base::eprint_status("\xE2\x9C\x96", "CLEANED:alpha (session cleanup)"); }),
              "\x1b[36m\xE2\x9C\x96 CLEANED:alpha (session cleanup)\x1b[0m\n");
    EXPECT_EQ(captured_stderr([] { base::eprint_warning("disk {} full"); }),
              "\x1b[31m\xE2\x9A\xA0 disk {} full\x1b[0m\n");
    EXPECT_EQ(captured_stderr([] { base::eprint_status("", ""); }), "\x1b[36m \x1b[0m\n");
}

}  // namespace
