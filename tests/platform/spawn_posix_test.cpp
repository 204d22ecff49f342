// Real children: test_child scripts what the child does, parent_probe starts a detached child
// from a process that exits at once.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <functional>
#include <thread>

#include "platform/proc_stat.hpp"
#include "platform/process.hpp"
#include "platform/process_tree.hpp"
#include "platform/spawn.hpp"
#include "state/perch_record.hpp"
#include "support/test_support.hpp"

namespace {

using platform::spawn::Command;
using platform::spawn::EnvPairs;
using platform::spawn::spawn_capture_no_inherit;
using platform::spawn::spawn_detached_no_inherit;
using testsupport::TempDir;

// Path of the scriptable test child; its arguments are the steps it carries out.
const std::string kChild = TEST_CHILD_BINARY;

// A spawn error becomes a test failure plus an empty SpawnOutput, so later checks fail on content
// rather than crash.
platform::spawn::SpawnOutput capture(const std::vector<std::string>& args,
                                     const EnvPairs& env = {}) {
    auto r = spawn_capture_no_inherit(kChild, args, env);
    if (!r) ADD_FAILURE() << "spawn failed: " << r.error();
    return r.value_or(platform::spawn::SpawnOutput{});
}

// Fields of /proc/<pid>/stat after the name: state, parent, process group, session.
struct ProcStat {
    char state = '?';
    long ppid = 0, pgrp = 0, session = 0;
};
// Returns nullopt if any field fails to parse, as when the process is gone.
std::optional<ProcStat> proc_stat(long pid) {
    const std::string text = testsupport::read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto state = platform::proc_stat::state(text);
    // Counting the pid as field 1, field 4 is the parent, 5 the process group and 6 the session.
    const auto ppid = platform::proc_stat::number_field(text, 4);
    const auto pgrp = platform::proc_stat::number_field(text, 5);
    const auto session = platform::proc_stat::number_field(text, 6);
    if (!state || !ppid || !pgrp || !session) return std::nullopt;
    return ProcStat{*state, static_cast<long>(*ppid), static_cast<long>(*pgrp),
                    static_cast<long>(*session)};
}

// Polls every 20 ms for up to 20 seconds, then asks once more so a condition met right at the
// deadline still counts.
bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

// Children of this process that have ended but were never waited for.
std::vector<long> own_zombies() {
    std::vector<long> found;
    DIR* d = ::opendir("/proc");
    while (d) {
        dirent* e = ::readdir(d);
        if (!e) break;
        // Names such as self give atol 0 and are skipped.
        const long pid = std::atol(e->d_name);
        if (pid <= 0) continue;
        const auto s = proc_stat(pid);
        // Only zombies whose parent is this process count, so other processes' zombies never fail
        // a test.
        if (s && s->ppid == ::getpid() && s->state == 'Z') found.push_back(pid);
    }
    if (d) ::closedir(d);
    return found;
}

// Ended means the stat can't be read, or the state is zombie (Z) or dead (X); an unreaped child
// stays at Z.
bool ended(long pid) {
    const auto s = proc_stat(pid);
    return !s || s->state == 'Z' || s->state == 'X';
}

TEST(SpawnCapture, EmptyEnvListInheritsNonEmptyListIsTheWholeEnvironment) {
    testsupport::ScopedEnv mark("ZIB_SPAWN_MARK", "inherited");
    EXPECT_EQ(capture({"env:ZIB_SPAWN_MARK"}).std_out, "inherited\n");

    const auto r = capture({"envcount", "env:ONLY", "env:ZIB_SPAWN_MARK", "env:PATH"},
                           {{"ONLY", "v a=l"}, {"SECOND", ""}});
    // envcount prints 2 for the two pairs given, the value with a space and '=' arrives intact,
    // and both the caller's variable and PATH are unset.
    EXPECT_EQ(r.std_out, "2\nv a=l\n<unset>\n<unset>\n");
}

// The child's standard input gives end of file at once, so a child that reads it can't block.
TEST(SpawnCapture, StdinReadsEndOfInput) { EXPECT_EQ(capture({"stdin"}).std_out, "stdin:eof\n"); }

TEST(SpawnCapture, InheritsNoOtherDescriptor) {
    // Deliberately inheritable: without care in the spawn it would reach the child.
    const int leak = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leak, 0);
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    // The child lists its extra open descriptors; an empty list shows that neither leak nor either
    // pipe end reached it.
    EXPECT_EQ(capture({"fds"}).std_out, "fds:\n");
    ::close(leak);
    ::close(p[0]);
    ::close(p[1]);
}

TEST(SpawnCapture, ChildRunsInANewSessionWithSigpipeAtDefault) {
    // The caller ignores SIGPIPE (main does); the child must not inherit that.
    struct sigaction ign {
    }, old{};
    // An ignored disposition survives exec, unlike a handler, so the spawn must reset SIGPIPE
    // itself.
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ign, &old);
    const auto r = capture({"sid", "sigpipe"});
    ::sigaction(SIGPIPE, &old, nullptr);

    long pid = 0, pgrp = 0, sid = 0;
    // The child prints its pid, process group and session in that order.
    ASSERT_EQ(std::sscanf(r.std_out.c_str(), "%ld %ld %ld", &pid, &pgrp, &sid), 3) << r.std_out;
    EXPECT_EQ(sid, pid);  // session leader: a kill of the caller's group does not reach it
    EXPECT_NE(sid, static_cast<long>(::getsid(0)));
    EXPECT_NE(r.std_out.find("sigpipe:default"), std::string::npos) << r.std_out;
}

TEST(SpawnCapture, FailuresToStartAreErrors) {
    TempDir dir;
    testsupport::write_file(dir.path() / "not-executable", "#!/bin/sh\n");
    // Each case must fail with an error that starts with error_start; rfind(prefix, 0) == 0 tests
    // exactly that prefix.
    const struct {
        std::string program;
        std::vector<std::string> args;
        EnvPairs env;
        std::string error_start;
    } cases[] = {
        {"/nonexistent/zib-child", {}, {}, "exec failed: "},
        {(dir.path() / "not-executable").string(), {}, {}, "exec failed: "},
        {dir.path().string(), {}, {}, "exec failed: "},
        {"zib-no-such-program-on-path", {}, {}, "program not found on PATH: "},
        {"", {}, {}, "empty program name"},
        {kChild, {std::string("a\0b", 3)}, {}, "argument holds a NUL byte"},
        {kChild, {}, {{"A=B", "x"}}, "invalid environment variable name 'A=B'"},
        {kChild, {}, {{"", "x"}}, "invalid environment variable name ''"},
        {kChild, {}, {{"A", std::string("x\0y", 3)}}, "environment value of A holds a NUL byte"},
    };
    for (const auto& c : cases) {
        const auto r = spawn_capture_no_inherit(c.program, c.args, c.env);
        ASSERT_FALSE(r.has_value()) << c.program;
        EXPECT_EQ(r.error().rfind(c.error_start, 0), 0u) << r.error();
    }
    // Failed starts must leave no unreaped child behind.
    EXPECT_TRUE(own_zombies().empty());
}

TEST(SpawnCapture, ProgramWithoutSlashIsSearchedOnPath) {
    TempDir bin;
    // Under the new link name the child can be found only through the PATH search, and the
    // /nonexistent entry listed first must be passed over.
    std::filesystem::create_symlink(kChild, bin.path() / "zib-test-child");
    testsupport::ScopedEnv path("PATH", "/nonexistent:" + bin.path().string());
    const auto r = spawn_capture_no_inherit("zib-test-child", {"print:found"}, {});
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->std_out, "found\n");
}

TEST(RunCapture, RunsInTheGivenFolderWithTheCallersEnvironment) {
    TempDir dir;
    testsupport::ScopedEnv mark("ZIB_SPAWN_MARK", "seen");
    Command pwd{.program = "pwd", .args = {}, .cwd = dir.path()};
    const auto r = platform::spawn::run_capture(platform::spawn::no_window(pwd));
    ASSERT_TRUE(r.has_value()) << r.error();
    // pwd prints the resolved folder, so the expected text is the canonical path of a temp folder
    // that may lie behind a symlink.
    EXPECT_EQ(r->std_out, std::filesystem::canonical(dir.path()).string() + "\n");
    EXPECT_EQ(r->exit_code, 0);

    // With no environment list, the caller's variables pass through, and stdin still reads end of
    // file.
    const auto env =
        platform::spawn::run_capture({.program = kChild, .args = {"env:ZIB_SPAWN_MARK", "stdin"}});
    ASSERT_TRUE(env.has_value()) << env.error();
    EXPECT_EQ(env->std_out, "seen\nstdin:eof\n");

    const auto missing = platform::spawn::run_capture(
        {.program = kChild, .args = {}, .cwd = dir.path() / "missing"});
    ASSERT_FALSE(missing.has_value());
    // A missing working folder is reported as a chdir failure, not as an exec failure.
    EXPECT_EQ(missing.error().rfind("chdir failed: ", 0), 0u) << missing.error();
}

TEST(NoWindow, MarksTheCommandAndKeepsTheRest) {
    const Command c{.program = "git", .args = {"-C", "x"}, .cwd = "/tmp"};
    const Command hidden = platform::spawn::no_window(c);
    EXPECT_TRUE(hidden.hide_window);
    EXPECT_EQ(hidden.program, c.program);
    EXPECT_EQ(hidden.args, c.args);
    EXPECT_EQ(hidden.cwd, c.cwd);
}

TEST(SpawnDetached, ChildOutlivesItsCallerAloneInItsOwnSession) {
    TempDir dir;
    const auto out = dir.path() / "out";
    // parent_probe starts the child detached and exits at once.
    const auto probe =
        testsupport::run({PARENT_PROBE_BINARY, "detach", kChild, "tofile:" + out.string(),
                          "print:started", "stdin", "fds", "sleep:60000"});
    ASSERT_EQ(probe.exit_code, 0) << probe.out;
    // The probe's output is the detached child's pid.
    const long pid = std::atol(probe.out.c_str());
    ASSERT_GT(pid, 0) << probe.out;

    // fds is the last step before the sleep, so once it appears all earlier output is in the file.
    ASSERT_TRUE(
        eventually([&] { return testsupport::read_file(out).find("fds:") != std::string::npos; }));
    EXPECT_EQ(testsupport::read_file(out), "started\nstdin:eof\nfds:\n");
    const auto s = proc_stat(pid);
    ASSERT_TRUE(s.has_value());
    // The child still runs although the probe, its starter, has exited.
    EXPECT_NE(s->state, 'Z');
    // A separate session and group keep it out of a signal sent to this test's group.
    EXPECT_NE(s->session, static_cast<long>(::getsid(0)));
    EXPECT_NE(s->pgrp, static_cast<long>(::getpgrp()));
    for (const char* fd : {"0", "2"}) {  // 1 went to the file
        const auto link =
            std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + fd);
        EXPECT_EQ(link, "/dev/null") << fd;
    }

    // It is not this process's child and can't be waited for; ended also accepts its stat
    // vanishing once another parent reaps it.
    platform::spawn::terminate_pid(static_cast<std::uint32_t>(pid));
    EXPECT_TRUE(eventually([&] { return ended(pid); }));
}

TEST(SpawnDetached, LeavesNoZombieAndReplacesTheEnvironment) {
    TempDir dir;
    const auto out = dir.path() / "out";
    const auto pid = spawn_detached_no_inherit(
        kChild, {"tofile:" + out.string(), "envcount", "env:ONLY", "sleep:60000"}, {{"ONLY", "1"}});
    ASSERT_TRUE(pid.has_value()) << pid.error();
    // The intermediate process is reaped before the call returns; the child is not ours.
    EXPECT_TRUE(own_zombies().empty());
    const auto s = proc_stat(*pid);
    ASSERT_TRUE(s.has_value());
    // Its parent is not this process, since the intermediate process has already exited.
    EXPECT_NE(s->ppid, static_cast<long>(::getpid()));
    EXPECT_NE(s->session, static_cast<long>(::getsid(0)));

    // envcount and env:ONLY both print 1: the given list is the child's whole environment.
    ASSERT_TRUE(eventually([&] { return testsupport::read_file(out) == "1\n1\n"; }))
        << testsupport::read_file(out);
    platform::spawn::terminate_pid(*pid);
    EXPECT_TRUE(eventually([&] { return ended(*pid); }));
}

TEST(SpawnDetached, ExecFailureIsAnError) {
    const auto r = spawn_detached_no_inherit("/nonexistent/zib-child", {}, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().rfind("exec failed: ", 0), 0u) << r.error();
    EXPECT_TRUE(own_zombies().empty());
    EXPECT_FALSE(spawn_detached_no_inherit(kChild, {}, {{"A=B", "x"}}).has_value());
}

// Uses plain posix_spawn, apart from the code under test, so the test can waitpid the child
// itself; returns -1 if the spawn fails.
pid_t start_sleeper() {
    std::vector<std::string> args{kChild, "sleep:60000"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, kChild.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

TEST(TerminatePid, EndsAChildWithSigterm) {
    const pid_t pid = start_sleeper();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(platform::process::is_process_alive(static_cast<std::uint32_t>(pid)));
    platform::spawn::terminate_pid(static_cast<std::uint32_t>(pid));
    int status = 0;
    // terminate_pid only sends the signal; this process must still reap the child to learn how it
    // ended.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_FALSE(platform::process::is_process_alive(static_cast<std::uint32_t>(pid)));
    platform::spawn::terminate_pid(static_cast<std::uint32_t>(pid));  // gone: quietly nothing
}

// Runs the guarded values of terminate_pid in a sandbox: a forked process that leads a new
// session and has a sibling target in its group. Signalling pid 0 would end the target (its
// group), the own pid the sandbox itself, and -1 (4294967295) every process the sandbox may
// signal; as root the sandbox drops to an unused uid first, so that set is just the target.
// Returns the sandbox's wait status; exit 0 means the target never got SIGTERM.
int terminate_in_sandbox(const std::vector<std::uint32_t>& pids, bool own_pid, bool drop_uid) {
    // In the forked child, the sandbox runs everything below and ends with _exit, so only its wait
    // status reaches the test.
    const pid_t sandbox = ::fork();
    if (sandbox == 0) {
        ::alarm(60);  // never outlive a failed run for long
        ::setsid();
        const uid_t uid = 65534;
        // Supplementary groups, then gid, then uid: once setuid has run, the gid can no longer be
        // changed.
        auto drop = [&] {
            return !drop_uid ||
                   (::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0);
        };
        int ready[2];
        // Sandbox exit codes: 4 if no pipe, 3 if a uid drop failed, 2 if the target ended other
        // than by SIGKILL, 0 on success.
        if (::pipe(ready) != 0) ::_exit(4);
        // Forked after setsid, the target shares the sandbox's new group and session and no one
        // else's.
        const pid_t target = ::fork();
        if (target == 0) {
            ::alarm(60);
            if (!drop()) ::_exit(3);
            ::close(ready[0]);
            ::close(ready[1]);  // tells the sandbox the target is ready to be signalled
            ::pause();
            ::_exit(0);
        }
        ::close(ready[1]);
        char byte;
        // End of file arrives only once the target has closed its write end after its own drop; a
        // read cut short by EINTR is retried.
        while (::read(ready[0], &byte, 1) < 0 && errno == EINTR) {
        }
        if (!drop()) ::_exit(3);
        for (const std::uint32_t pid : pids) platform::spawn::terminate_pid(pid);
        // Had this SIGTERM gone out, the sandbox would die by signal instead of exiting with 0.
        if (own_pid) platform::spawn::terminate_pid(static_cast<std::uint32_t>(::getpid()));
        // A SIGTERM already sent fixes the target's exit signal; SIGKILL only ends it otherwise.
        ::kill(target, SIGKILL);
        int status = 0;
        ::waitpid(target, &status, 0);
        ::_exit(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? 0 : 2);
    }
    int status = 0;
    ::waitpid(sandbox, &status, 0);
    return status;
}

TEST(TerminatePid, NeverSignalsProcessGroupsOrItself) {
    int status = terminate_in_sandbox({0}, true, false);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // Without root the sandbox can't give up its uid, so -1 would reach every process of the
    // test's user.
    if (::geteuid() != 0) GTEST_SKIP() << "the pids above INT_MAX need root to be tried safely";
    status =
        terminate_in_sandbox({4294967295u, static_cast<std::uint32_t>(INT_MAX) + 1u}, false, true);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(SpawnTie, AwaitedChildEndsWithTheCallerThatDied) {
    // Each case runs an awaited spawn inside a forked caller that is then killed, and the child
    // must end with it.
    const struct {
        const char* name;
        std::function<void(const std::string& pid_file)> wait_for_child;
    } cases[] = {
        {"captured",
         [](const std::string& f) {
             (void)spawn_capture_no_inherit(kChild, {"tofile:" + f, "pid", "sleep:120000"}, {});
         }},
        {"limited",
         [](const std::string& f) {
             (void)platform::spawn::spawn_capture_limited(
                 kChild, {"tofile:" + f, "pid", "sleep:120000"}, {},
                 {.std_in = "", .time_limit = std::chrono::seconds(300)});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string pid_file = (dir.path() / "child").string();
        const pid_t caller = ::fork();
        if (caller == 0) {
            ::alarm(120);  // never outlive a failed run for long
            c.wait_for_child(pid_file);
            ::_exit(0);
        }
        // The file fills once the child has run its pid step, which also means the caller is
        // blocked in the spawn.
        ASSERT_TRUE(eventually([&] { return !testsupport::read_file(pid_file).empty(); }));
        const auto child = static_cast<std::uint32_t>(std::stoul(testsupport::read_file(pid_file)));
        ::kill(caller, SIGKILL);
        ::waitpid(caller, nullptr, 0);
        // SIGKILL gives the caller no chance to clean up, so the spawn itself must tie the child's
        // life to its caller's.
        EXPECT_TRUE(eventually([&] { return platform::process::has_ended(child); }));
    }
}

TEST(ProcessesByEnvironment, FoundWhileTheyRunByExactNameAndValue) {
    // The pid in the value keeps concurrent test runs apart.
    const std::string value = "tag-" + std::to_string(::getpid());
    testsupport::BackgroundProcess tagged({kChild, "sleep:120000"},
                                          {.env = {{"ZIB_TEST_TAG", value}}});
    testsupport::BackgroundProcess other({kChild, "sleep:120000"},
                                         {.env = {{"ZIB_TEST_TAG", value + "-other"}}});
    const auto pid = static_cast<std::uint32_t>(tagged.pid());
    // Found once exec has given it its own environment.
    EXPECT_TRUE(eventually([&] {
        // Only the tagged child matches: the other's value merely has an extra suffix, so the
        // value must match exactly.
        return platform::process_tree::with_environment("ZIB_TEST_TAG", value) ==
               std::vector<std::uint32_t>{pid};
    }));
    // A name that is only a prefix of the real one must not match.
    EXPECT_TRUE(platform::process_tree::with_environment("ZIB_TEST_TA", value).empty());
    tagged.signal(SIGKILL);
    ASSERT_TRUE(tagged.wait(10000));
    EXPECT_TRUE(platform::process_tree::with_environment("ZIB_TEST_TAG", value).empty());
    EXPECT_TRUE(platform::process::has_ended(pid));
}

TEST(IsProcessAlive, AnswersForRealAndGuardedIds) {
    EXPECT_TRUE(platform::process::is_process_alive(static_cast<std::uint32_t>(::getpid())));
    EXPECT_FALSE(platform::process::is_process_alive(0));
    // As a pid_t this value is -1, and it must still read as not alive.
    EXPECT_FALSE(platform::process::is_process_alive(4294967295u));
}

}  // namespace
