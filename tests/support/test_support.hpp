#pragma once
// Shared test tools: a fresh state home per test and a runner for real child processes.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

namespace fs = std::filesystem;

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

// A child left running in the background, with its standard output readable line by line
// and its standard error collected. Killed (SIGKILL; Windows: TerminateProcess) and reaped at
// destruction if still running.
class BackgroundProcess {
public:
    explicit BackgroundProcess(const std::vector<std::string>& argv, const RunOptions& options = {});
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
    // Waits for the exit; returns the exit code (-1 when killed by a signal), or nothing on
    // time-out. The rest of standard output stays readable through rest_of_output().
    std::optional<int> wait(int timeout_ms);
    // Everything on standard output not yet returned by read_line (after the child ended).
    std::string rest_of_output();
    std::string err();

private:
    struct Impl;  // the platform's handles and the output read so far
    std::unique_ptr<Impl> impl_;
    int pid_ = -1;
};

// Polls `cond` every 20 ms until it holds or `timeout_ms` passed.
bool eventually(const std::function<bool()>& cond, int timeout_ms = 5000);

// True when no process has this id any more, or it has ended and only waits to be reaped (a
// zombie, Linux).
bool process_gone(std::uint32_t pid);

// Path of the built zib binary.
fs::path zib_binary();

// Reads a whole file; empty when it cannot be read.
std::string read_file(const fs::path& path);
// Writes a whole file (creating its folder); throws on failure.
void write_file(const fs::path& path, const std::string& text);
// Every path under `root` (links not followed), relative to it, sorted: a picture of what a
// command wrote. Empty when `root` does not exist.
std::vector<std::string> tree(const fs::path& root);

}  // namespace testsupport
