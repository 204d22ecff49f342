// Real Windows children: win_child scripts what the child does, from inside a job of its own
// where a test needs one.
#include <gtest/gtest.h>

#include <thread>

#include "platform/process.hpp"
#include "platform/spawn.hpp"
#include "state/perch_record.hpp"
#include "support/test_support.hpp"
#include "support/win_child.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::spawn::EnvPairs;
using platform::spawn::spawn_capture_limited;
using platform::spawn::spawn_capture_no_inherit;
using platform::spawn::spawn_detached_no_inherit;
using platform::spawn::SpawnOutput;
using testsupport::TempDir;
using testsupport::win::kChild;
using testsupport::win::path_of;
using testsupport::win::pid_in;
using testsupport::win::utf8;

SpawnOutput capture(const std::vector<std::string>& args, const EnvPairs& env = {}) {
    auto r = spawn_capture_no_inherit(kChild, args, env);
    if (!r) ADD_FAILURE() << "spawn failed: " << r.error();
    return r.value_or(SpawnOutput{});
}

TEST(WinSpawnCapture, EmptyEnvListInheritsNonEmptyListIsTheWholeEnvironment) {
    testsupport::ScopedEnv mark("ZIB_SPAWN_MARK", "inherited");
    EXPECT_EQ(capture({"env:ZIB_SPAWN_MARK"}).std_out, "inherited\n");

    const auto r = capture({"envcount", "env:ONLY", "env:SECOND", "env:ZIB_SPAWN_MARK", "env:PATH"},
                           {{"ONLY", "v a=l \xC3\xA9"}, {"SECOND", ""}});
    EXPECT_EQ(r.std_out, "2\nv a=l \xC3\xA9\n\n<unset>\n<unset>\n");
}

TEST(WinSpawnCapture, StandardInputIsNoReadableHandle) {
    const auto r = capture({"stdin"});
    EXPECT_TRUE(r.std_out == "stdin:error\n" || r.std_out == "stdin:eof\n") << r.std_out;
}

TEST(WinSpawnCapture, ProgramInAFolderWithBlanksAndNonAsciiLetters) {
    TempDir dir;
    const auto exe = testsupport::win::copy_child(dir.path() / path_of("a b \xC3\xA9"), "c.exe");
    const auto r = spawn_capture_no_inherit(utf8(exe), {"print:ran"}, {});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->std_out, "ran\n");
}

TEST(WinSpawnCapture, TextsThatWouldChangeTheCommandAreRefused) {
    const struct {
        std::vector<std::string> args;
        EnvPairs env;
    } cases[] = {
        {{std::string("a\0b", 3)}, {}},
        {{"print:x"}, {{"A=B", "1"}}},
        {{"print:x"}, {{"", "1"}}},
        {{"print:x"}, {{"A", std::string("1\0B=2", 5)}}},
    };
    for (const auto& c : cases) EXPECT_FALSE(spawn_capture_no_inherit(kChild, c.args, c.env));
    // Windows' own per-drive entries pass.
    EXPECT_TRUE(spawn_capture_no_inherit(kChild, {}, {{"=C:", "C:\\"}, {"A", "1"}}));
}

TEST(WinSpawnCapture, MissingProgramIsTheFixedError) {
    const auto r = spawn_capture_no_inherit("C:\\no\\such\\zib.exe", {}, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "CreateProcessW failed");
}

// A pipe whose both ends are inheritable: a child that got a copy of the write end keeps the
// pipe open after ours is closed.
struct InheritablePipe {
    HANDLE read = nullptr, write = nullptr;
    InheritablePipe() {
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
        ::CreatePipe(&read, &write, &sa, 0);
    }
    ~InheritablePipe() {
        if (read) ::CloseHandle(read);
        if (write) ::CloseHandle(write);
    }
    // True when no one holds the write end any more.
    bool writers_gone() {
        if (write) ::CloseHandle(write);
        write = nullptr;
        DWORD avail = 0;
        return !::PeekNamedPipe(read, nullptr, 0, nullptr, &avail, nullptr) &&
               ::GetLastError() == ERROR_BROKEN_PIPE;
    }
};

TEST(WinSpawnCapture, ChildInheritsNoOtherHandle) {
    TempDir dir;
    InheritablePipe pipe;
    const std::string started = utf8(dir.path() / "started"), go = utf8(dir.path() / "go");
    std::optional<SpawnOutput> r;
    std::thread t([&] { r = capture({"touch:" + started, "waitfile:" + go, "print:done"}); });
    ASSERT_TRUE(testsupport::eventually([&] { return fs::exists(path_of(started)); }, 20000));
    EXPECT_TRUE(pipe.writers_gone());
    testsupport::write_file(path_of(go), "");
    t.join();
    EXPECT_EQ(r->std_out, "done\n");
}

TEST(WinSpawnDetached, ChildOutlivesItsParent) {
    const auto parent = capture({"detach", kChild, "sleep:120000"});
    ASSERT_EQ(parent.exit_code, 0) << parent.std_out;
    const auto pid = pid_in(parent.std_out);
    // The parent has ended; its child runs on.
    EXPECT_TRUE(platform::process::is_process_alive(pid));
    testsupport::win::Process child(pid);
    platform::spawn::terminate_pid(pid);
    EXPECT_EQ(child.exit_code(), 1u);
}

TEST(WinSpawnDetached, ChildInheritsNoHandle) {
    InheritablePipe pipe;
    const auto pid = spawn_detached_no_inherit(kChild, {"sleep:120000"}, {});
    ASSERT_TRUE(pid) << pid.error();
    EXPECT_TRUE(platform::process::is_process_alive(*pid));
    EXPECT_TRUE(pipe.writers_gone());
    platform::spawn::terminate_pid(*pid);
    EXPECT_TRUE(testsupport::win::ends(*pid));
}

TEST(WinSpawnDetached, EnvironmentListIsTheWholeEnvironment) {
    TempDir dir;
    const auto report = dir.path() / "report";
    const auto pid = spawn_detached_no_inherit(kChild,
                                               {"tofile:" + utf8(report), "envcount", "env:ONLY",
                                                "env:PATH", "touch:" + utf8(dir.path() / "done")},
                                               {{"ONLY", "x"}});
    ASSERT_TRUE(pid) << pid.error();
    ASSERT_TRUE(testsupport::eventually([&] { return fs::exists(dir.path() / "done"); }, 20000));
    EXPECT_EQ(testsupport::read_file(report), "1\nx\n<unset>\n");
}

// Runs win_child inside a job that allows break-away or refuses it, and lets it start a child
// with `how` ("detach" or "capture") that reports whether it is in a job. win_child itself is
// not tied to the test: a child kept in its job must not be ended when win_child is.
std::string in_job(const std::string& job, const std::string& how, const fs::path& report) {
    const auto r = platform::spawn::run_capture(
        {.program = kChild,
         .args = {"job:" + job, how, kChild, "tofile:" + utf8(report), "injob"}});
    if (!r) ADD_FAILURE() << "spawn failed: " << r.error();
    return r ? r->std_out : std::string();
}

TEST(WinSpawnJob, DetachedChildBreaksAwayWhereAllowedAndStaysWhereNot) {
    TempDir dir;
    for (const auto& [job, expected] : {std::pair{"allow", "injob:0\n"}, {"deny", "injob:1\n"}}) {
        const auto report = dir.path() / job;
        const auto out = in_job(job, "detach", report);
        ASSERT_EQ(out.rfind("error", 0), std::string::npos) << job << ": " << out;
        EXPECT_TRUE(testsupport::eventually(
            [&] { return testsupport::read_file(report) == expected; }, 20000))
            << job << ": " << testsupport::read_file(report);
    }
}

TEST(WinSpawnJob, CapturedChildBreaksAwayAndFailsWhereTheJobRefuses) {
    TempDir dir;
    EXPECT_EQ(in_job("allow", "capture", dir.path() / "a"), "code=0\n");
    // Out of the host's job and into the one that ties it to its caller.
    EXPECT_EQ(testsupport::read_file(dir.path() / "a"), "injob:1\n");
    EXPECT_EQ(in_job("deny", "capture", dir.path() / "d"), "error:CreateProcessW failed\n");
}

TEST(WinSpawnRunCapture, FolderAndSearchPathButNeverTheCurrentFolder) {
    TempDir dir;
    const auto on_path = dir.path() / "bin";
    testsupport::win::copy_child(on_path, "zibprobe.exe");
    testsupport::win::copy_child(dir.path() / "cwd", "zibcwd.exe");
    testsupport::ScopedEnv path("PATH", utf8(on_path));

    auto r = platform::spawn::run_capture(platform::spawn::no_window(
        {.program = "zibprobe", .args = {"cwd"}, .cwd = dir.path() / "cwd"}));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(path_of(r->std_out.substr(0, r->std_out.size() - 1)), dir.path() / "cwd");

    // A program of that name in the folder it runs in is not run.
    r = platform::spawn::run_capture({.program = "zibcwd", .args = {}, .cwd = dir.path() / "cwd"});
    EXPECT_FALSE(r);
}

// Windows' own search: a shell script of the bare name (npm puts one named plain `claude`
// beside claude.exe) and a .cmd shim are passed over for the executable, whatever PATHEXT's order.
TEST(WinSpawnRunCapture, SearchTakesTheExecutableNeverTheBareNameOrAShim) {
    TempDir dir;
    const auto on_path = dir.path() / "bin";
    testsupport::win::copy_child(on_path, "zibshim.exe");
    testsupport::write_file(on_path / "zibshim", "#!/bin/sh\nexec node cli.js \"$@\"\n");
    testsupport::write_file(on_path / "zibshim.cmd", "@node cli.js %*\n");
    testsupport::ScopedEnv path("PATH", utf8(on_path));
    for (const std::optional<std::string>& pathext :
         {std::optional<std::string>(), std::optional<std::string>(".CMD;.BAT;.EXE")}) {
        SCOPED_TRACE(pathext.value_or("<no PATHEXT>"));
        testsupport::ScopedEnv order("PATHEXT", pathext);
        const auto r = platform::spawn::run_capture({.program = "zibshim", .args = {"print:ran"}});
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->std_out, "ran\n");
        const auto c = spawn_capture_no_inherit("zibshim", {"print:ran"}, {});
        ASSERT_TRUE(c) << c.error();
        EXPECT_EQ(c->std_out, "ran\n");
    }
}

TEST(WinSpawnLimited, InputReachesTheChildWhileItsOutputIsRead) {
    std::string input;
    for (int i = 0; input.size() < 3 * 1024 * 1024; ++i)
        input += "line " + std::to_string(i) + "\n";
    const auto r =
        spawn_capture_limited(kChild, {"cat", "exit:4"}, {}, {.std_in = input, .time_limit = 60s});
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->timed_out);
    EXPECT_EQ(r->output.exit_code, 4);
    EXPECT_TRUE(r->output.std_out == input) << r->output.std_out.size();
}

TEST(WinSpawnLimited, ErrorOutputEnvironmentAndAChildThatIgnoresItsInput) {
    const auto r = spawn_capture_limited(
        kChild, {"print:out", "err:3", "envcount", "exit:3"}, {{"ONLY", "this"}},
        {.std_in = std::string(1024 * 1024, 'x'), .time_limit = 60s});
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->timed_out);
    EXPECT_EQ(r->output.exit_code, 3);
    EXPECT_EQ(r->output.std_out, "out\n1\n");
    EXPECT_EQ(r->output.std_err, "eee");
}

TEST(WinSpawnLimited, OverrunEndsTheChildAndWhatItStartedAndKeepsWhatWasWritten) {
    TempDir dir;
    const auto pid_file = dir.path() / "grandchild";
    // The limit leaves a child started under Wine on a busy machine the time to get going.
    const auto r = spawn_capture_limited(
        kChild, {"spawnpid:" + utf8(pid_file), "print:started", "sleep:300000"}, {},
        {.std_in = "", .time_limit = 15s});
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->timed_out);
    EXPECT_EQ(r->output.std_out, "started\n");
    EXPECT_EQ(r->output.exit_code, -1);
    const auto grandchild = pid_in(testsupport::read_file(pid_file));
    ASSERT_NE(grandchild, 0u) << "no grandchild recorded";
    EXPECT_TRUE(testsupport::win::ends(grandchild));
}

TEST(WinSpawnLimited, ProgramThatCannotStartIsAnError) {
    EXPECT_FALSE(spawn_capture_limited("C:\\no\\such\\claude.exe", {}, {}, {.time_limit = 5s}));
    EXPECT_FALSE(spawn_capture_limited("no-such-program-zib-test", {}, {}, {.time_limit = 5s}));
}

}  // namespace
