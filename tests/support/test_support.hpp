#pragma once
// Shared test tools: a fresh state home per test and a runner for real child processes.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace testsupport {

namespace fs = std::filesystem;

// The text of the Stop thrown by `f`, or "<no stop>".
template <class F>
std::string stop_text(F&& f) {
    try {
        f();
    } catch (const base::Stop& s) {
        return s.what();
    }
    return "<no stop>";
}

// Seconds since the epoch on the system clock, which the program reads when no test pins it.
// Not std::time: glibc may read a coarser clock there, a tick behind at a second's turn.
inline std::int64_t system_epoch_secs() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

inline bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A fresh temporary folder, removed with everything in it at destruction.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// Sets (or unsets) one environment variable for its lifetime and restores it afterwards.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

// Makes `dir` the current folder for its lifetime and goes back afterwards.
class ScopedCwd {
  public:
    explicit ScopedCwd(const fs::path& dir);
    ~ScopedCwd();
    ScopedCwd(const ScopedCwd&) = delete;
    ScopedCwd& operator=(const ScopedCwd&) = delete;

  private:
    fs::path old_;
};

// Sets TZ for its lifetime and makes the C library take it up, on both sides.
class ScopedTz {
  public:
    explicit ScopedTz(const std::string& tz);
    ~ScopedTz();
    ScopedTz(const ScopedTz&) = delete;
    ScopedTz& operator=(const ScopedTz&) = delete;

  private:
    std::optional<ScopedEnv> env_;
};

// A fresh state home: KVR_HOME points at a new temporary folder for the test's lifetime.
class TempHome {
  public:
    TempHome();
    const fs::path& home() const { return dir_.path(); }
    fs::path zibery() const { return dir_.path() / "zibery"; }

  private:
    TempDir dir_;
    ScopedEnv env_;
};

struct RunResult {
    int exit_code = -1;  // -1 when killed by a signal
    std::string out;
    std::string err;
};

struct RunOptions {
    std::string stdin_text{};
    // Added to (or, with a value of nullopt, removed from) the inherited environment.
    std::vector<std::pair<std::string, std::optional<std::string>>> env{};
    std::optional<fs::path> cwd{};
};

// Runs `argv` (argv[0] is the program path) to completion, feeding stdin and capturing both
// outputs.
RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

// Runs the built zib binary with `args`.
RunResult run_zib(const std::vector<std::string>& args, const RunOptions& options = {});

// The process a child of this test takes for its session's Claude Code process: the nearest
// ancestor named "claude..." (the test may itself run under one), else this test. A hook the
// test runs finds its perch through this pid.
std::uint32_t claude_pid_of_children();

// A child left running in the background, with its standard output readable line by line
// and its standard error collected. Killed (SIGKILL; Windows: TerminateProcess) and reaped at
// destruction if still running.
class BackgroundProcess {
  public:
    explicit BackgroundProcess(const std::vector<std::string>& argv,
                               const RunOptions& options = {});
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    int pid() const { return pid_; }
    // The next line of standard output (without its LF), or nothing when none came in time or
    // the output ended.
    std::optional<std::string> read_line(int timeout_ms);
    // Sends a signal (no-op when already reaped). Windows has no signals: any `sig` ends the
    // child with exit code 1, as platform::spawn::terminate_pid does.
    void signal(int sig);
    // Asks the child to stop as `stop` asks a poll (platform::stop_signals::request_stop:
    // SIGTERM; Windows: its stop request). No-op when already reaped.
    void stop();
    // Ends the child at once (SIGKILL; Windows: TerminateProcess). No-op when already reaped.
    void kill();
    // Waits for the exit; returns the exit code (-1 when killed by a signal), or nothing on
    // time-out. The rest of standard output stays readable through rest_of_output() (Windows:
    // what came in the ten seconds after the exit when a program the child left running holds
    // its output open).
    std::optional<int> wait(int timeout_ms);
    // Everything on standard output not yet returned by read_line (after the child ended).
    std::string rest_of_output();
    std::string err();

  private:
    struct Impl;  // the platform's handles and the output read so far
    std::unique_ptr<Impl> impl_;
    int pid_ = -1;
};

// Polls `cond` every 20 ms until it holds or `timeout_ms` passed. The default is generous: a
// condition that takes a process start or two took over five seconds under Wine on a busy
// machine, and a wait that holds costs only the time it takes.
bool eventually(const std::function<bool()>& cond, int timeout_ms = 30000);

// True in the full-length runs of `make stress` (ZIB_STRESS set and not empty): the storms and
// races then run at their full size, not only as long as the events they need take.
bool stress_run();

// Path of the built zib binary.
fs::path zib_binary();
// The command line that runs the built zib with `args`.
std::vector<std::string> zib(std::vector<std::string> args);

// A program the build made (zib, the tools in tests/tools), named as this platform names it:
// the build runs on Linux and records Linux paths, under Wine the same file is on drive Z:.
fs::path built_program(std::string_view linux_path);

// The file name of the program `name` on this platform ("zib", Windows "zib.exe").
std::string program_file(const std::string& name);

// Puts `program` into `dir` under `name`, as a folder on PATH offers a command (POSIX: a
// symbolic link `name`; Windows: a copy `name`.exe beside a shell script named plain `name`,
// as npm lays out claude). Returns the new entry.
fs::path install_program_as(const fs::path& program, const fs::path& dir, const std::string& name);

// The current PATH with `dir` in front, in this platform's form (":" or ";" between).
std::string path_with_first(const fs::path& dir);

// Which file a path names now (POSIX: device and inode; Windows: volume and file index), so a
// test can tell a file rewritten in place from one replaced; nothing when it cannot be read.
std::optional<std::pair<std::uint64_t, std::uint64_t>> file_identity(const fs::path& path);

// The processor time (user and system) the process `pid` has used so far; nothing when it
// cannot be read.
std::optional<std::chrono::milliseconds> cpu_time(std::uint32_t pid);

// True when the process `pid` runs the program file `program` (POSIX: past the exec of a fork).
bool runs_program(std::uint32_t pid, const fs::path& program);

// The first process below `pid` that runs `program` (a poll's hand-off successor: a sanitized
// build, or Windows' console host, may start others beside it); nothing while there is none.
std::optional<std::uint32_t> descendant_running(std::uint32_t pid, const fs::path& program);

#ifndef _WIN32
// True when `pid` is not a child of this process: waitpid cannot reap it, so it can never be
// left a zombie of ours.
bool not_our_child(std::uint32_t pid);

// name -> number of the "name: number" lines of /proc/<pid>/<file> (the name keeps its colon;
// other lines are left out). Empty when the file cannot be read.
std::map<std::string, long long> proc_figures(std::uint32_t pid, const char* file);
#endif

// Everything written to standard error (descriptor 2, whatever writes to it) while `write`
// runs.
std::string captured_stderr(const std::function<void()>& write);

// True once no process runs under `pid`: none exists, it has ended (Windows: even while a
// handle still holds it), or it is a zombie nobody reaped yet.
bool process_gone(std::uint32_t pid);
// The same for a process also known by its start token (platform::process_identity): a pid
// already taken over by a newer process counts as gone; Windows reuses pids within seconds.
bool process_gone(std::uint32_t pid, std::optional<std::uint64_t> start_token);

// A child a test started, known by its pid and its start token (read when this is made), so that
// neither a wait for its end nor a clean-up that ends it mistakes a newer holder of the pid for it.
struct KnownProcess {
    explicit KnownProcess(std::uint32_t pid);
    std::uint32_t pid;
    std::optional<std::uint64_t> start;
    bool gone() const { return process_gone(pid, start); }
    // Ends it when it still runs.
    void end() const;
};

// Reads a whole file; empty when it cannot be read.
std::string read_file(const fs::path& path);
// Writes a whole file (creating its folder); throws on failure.
void write_file(const fs::path& path, const std::string& text);
// Every path under `root` (links not followed), relative to it, sorted: a picture of what a
// command wrote. Empty when `root` does not exist.
std::vector<std::string> tree(const fs::path& root);

}  // namespace testsupport
