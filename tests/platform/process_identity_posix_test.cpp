// Process identity on POSIX against real children: other programs, a program file named zib,
// zombies.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "platform/process_identity.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using platform::process_identity::is_zib_process;
using testsupport::BackgroundProcess;

// A child that has printed its pid is past exec, so /proc shows its final program.
void await_exec(BackgroundProcess& child) { ASSERT_TRUE(child.read_line(10000).has_value()); }

TEST(ProcessIdentity, OtherProgramsAreNotOurs) {
    BackgroundProcess child({TEST_CHILD_BINARY, "pid", "sleep:60000"});
    await_exec(child);
    EXPECT_FALSE(is_zib_process(static_cast<std::uint32_t>(child.pid()), std::nullopt));
}

TEST(ProcessIdentity, AProgramFileNamedZibIsOurs) {
    // Another build, or the installed one, runs from a different file of the same name.
    testsupport::TempDir dir;
    const fs::path copy = dir.path() / "zib";
    fs::copy_file(TEST_CHILD_BINARY, copy);
    BackgroundProcess child({copy.string(), "pid", "sleep:60000"});
    await_exec(child);
    const auto pid = static_cast<std::uint32_t>(child.pid());
    EXPECT_TRUE(is_zib_process(pid, std::nullopt));

    // Replaced on disk while running (a rebuild): still the same poll.
    fs::remove(copy);
    EXPECT_TRUE(is_zib_process(pid, std::nullopt));
}

TEST(ProcessIdentity, EndedProcessesAreNotOurs) {
    // Run our own program as a child, then check it both as a zombie and once reaped.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(0);
    ASSERT_TRUE(testsupport::eventually([&] {
        const auto stat = testsupport::read_file("/proc/" + std::to_string(pid) + "/stat");
        return stat.find(") Z") != std::string::npos;
    }));
    EXPECT_FALSE(is_zib_process(static_cast<std::uint32_t>(pid), std::nullopt));
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_FALSE(is_zib_process(static_cast<std::uint32_t>(pid), std::nullopt));
}

}  // namespace
