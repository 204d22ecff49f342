// The process questions on Windows, asked of real children: the parent walk, liveness,
// termination and whether a process runs this program.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

#include "platform/process.hpp"
#include "platform/process_identity.hpp"
#include "platform/spawn.hpp"
#include "state/perch_record.hpp"
#include "support/test_support.hpp"
#include "support/win_child.hpp"

namespace {

using platform::process::is_process_alive;
using platform::spawn::spawn_capture_no_inherit;
using platform::spawn::spawn_detached_no_inherit;
using platform::spawn::terminate_pid;
using testsupport::TempDir;
using testsupport::win::kChild;
using testsupport::win::utf8;

std::string captured(const std::string& program, const std::vector<std::string>& args) {
    const auto r = spawn_capture_no_inherit(program, args, {});
    if (!r) ADD_FAILURE() << r.error();
    return r ? r->std_out : "";
}

// A detached child sleeping for two minutes, awaited until it runs and ended at the end of the
// test. Under Wine, a console child ended while still starting can leave its hidden console's
// host behind, holding this program's output open after it exits.
struct Sleeper {
    TempDir marks;
    std::uint32_t pid = 0;
    explicit Sleeper(const std::string& program = kChild) {
        const auto running = marks.path() / "running";
        const auto started =
            spawn_detached_no_inherit(program, {"touch:" + utf8(running), "sleep:120000"}, {});
        if (!started) ADD_FAILURE() << started.error();
        pid = started.value_or(0);
        if (pid != 0 &&
            !testsupport::eventually([&] { return std::filesystem::exists(running); }, 20000))
            ADD_FAILURE() << "the child never ran";
    }
    ~Sleeper() {
        terminate_pid(pid);
        if (pid != 0) testsupport::win::ends(pid);
    }
};

TEST(WinParentWalk, DirectParentWithoutAClaudeAncestor) {
    EXPECT_EQ(captured(kChild, {"parent"}),
              "parent=" + std::to_string(::GetCurrentProcessId()) + "\n");
}

TEST(WinParentWalk, NearestClaudeAncestorTwoLevelsUp) {
    // Claude Code starts a shell that starts us: the walk passes the shell.
    TempDir dir;
    const auto claude = testsupport::win::copy_child(dir.path(), "Claude-Code.exe");
    const auto out = captured(utf8(claude), {"pid", "run", kChild, "run", kChild, "parent"});
    const auto newline = out.find('\n');
    ASSERT_EQ(out.rfind("pid=", 0), 0u) << out;
    EXPECT_EQ(out.substr(newline + 1), "parent=" + out.substr(4, newline - 4) + "\n");
}

TEST(WinLiveness, LivingEndedAndHeldProcesses) {
    EXPECT_TRUE(is_process_alive(::GetCurrentProcessId()));
    EXPECT_FALSE(is_process_alive(0));

    Sleeper child;
    ASSERT_NE(child.pid, 0u);
    EXPECT_TRUE(is_process_alive(child.pid));
    // Held open here, the ended process can still be opened: it must read as dead all the same.
    testsupport::win::Process held(child.pid);
    ASSERT_TRUE(held.valid());
    terminate_pid(child.pid);
    EXPECT_EQ(held.exit_code(), 1u);
    EXPECT_FALSE(is_process_alive(child.pid));
}

TEST(WinTermination, RefusalsReturnQuietly) {
    const std::uint32_t self = ::GetCurrentProcessId();
    for (const std::uint32_t pid : {std::uint32_t{0}, self, std::uint32_t{0xFFFFFFF0}})
        terminate_pid(pid);
    EXPECT_TRUE(is_process_alive(self));

    // An ended child's id, asked again, is quiet too.
    Sleeper child;
    terminate_pid(child.pid);
    ASSERT_TRUE(testsupport::win::ends(child.pid));
    terminate_pid(child.pid);
}

TEST(WinProcessIdentity, ImageNameFileAndStartTime) {
    TempDir dir;
    Sleeper zib(utf8(testsupport::win::copy_child(dir.path(), "ZIB.exe")));
    Sleeper other;
    const auto now = static_cast<std::int64_t>(std::time(nullptr));

    EXPECT_TRUE(platform::process_identity::is_zib_process(zib.pid, std::nullopt));
    EXPECT_TRUE(platform::process_identity::is_zib_process(zib.pid, now + 5));
    // Started after the time a record says: the pid was reused.
    EXPECT_FALSE(platform::process_identity::is_zib_process(zib.pid, now - 3600));
    EXPECT_FALSE(platform::process_identity::is_zib_process(other.pid, std::nullopt));
    // The same file as this program counts whatever its name.
    EXPECT_TRUE(platform::process_identity::is_zib_process(::GetCurrentProcessId(), std::nullopt));
    EXPECT_FALSE(platform::process_identity::is_zib_process(0, std::nullopt));

    const auto started = platform::process_identity::process_start_epoch(zib.pid);
    ASSERT_TRUE(started);
    EXPECT_LE(std::abs(*started - now), 60);

    terminate_pid(zib.pid);
    ASSERT_TRUE(testsupport::win::ends(zib.pid));
    EXPECT_FALSE(platform::process_identity::is_zib_process(zib.pid, std::nullopt));
}

}  // namespace
