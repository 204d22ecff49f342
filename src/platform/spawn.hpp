#pragma once
// Child processes that inherit nothing of the caller but what they are handed, and the end of
// a process by id.
//
// Claude Code's shell tool ends every process of its job (Windows) or process group (POSIX)
// after some minutes of inactivity. A child that must survive that, or whose empty output would
// read as a real result, leaves the caller's job or session and inherits only its own pipes.
// On POSIX a new session (setsid) stands for the break-away from the job and the hidden
// console; descriptors are closed at exec, so only the child's standard streams reach it. On
// Windows a child inherits only the handles listed for it (PROC_THREAD_ATTRIBUTE_HANDLE_LIST)
// and opens no console window; a program named without a folder is looked up in the absolute
// folders of PATH only (".exe" added when the name has no extension), never in the current
// folder or this program's folder, where CreateProcessW would look first. A NUL in the
// program, an argument or the environment, and an environment name holding "=" (but for
// Windows' own leading one, "=C:"), are refused: they would change what the child is given.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/wake.hpp"

namespace platform::spawn {

// The most of one output stream a capture keeps: far above anything a child here writes (an
// inner poll prints one message of at most 16 MiB, escaped), low enough that a runaway child
// cannot take all memory.
inline constexpr std::size_t kCaptureLimit = std::size_t{256} << 20;

// What a captured child wrote, byte for byte, and how it ended.
struct SpawnOutput {
    // The exit status; -1 when the child was killed by a signal, when its status could not be
    // read after the wait, or (Windows) when it reads as still active (259).
    std::int32_t exit_code = 0;
    std::string std_out;
    std::string std_err;
    // An output passed its limit: its first bytes up to the limit are kept, the rest was read
    // (so the child never waited on a full pipe) and dropped.
    bool cut = false;
};

// (name, value) pairs. An empty list means "inherit the caller's environment"; a non-empty
// one is the child's whole environment, in the order given, neither sorted nor merged.
using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// Asks the process to end (SIGTERM; Windows: TerminateProcess with exit code 1) and returns at
// once. Every failure is ignored. Pid 0, pids above INT_MAX and the caller's own pid are never
// signalled: on POSIX the first two would reach whole process groups.
void terminate_pid(std::uint32_t pid);

// The same without asking: SIGKILL on POSIX; on Windows it is terminate_pid.
void kill_pid(std::uint32_t pid);

// The file a child started as `program` runs, found as every start here finds it: a program
// with a folder part (a slash; on Windows also "\\" or ":") as given, when it is a file that
// can be run; a bare name in PATH's folders by the rules above (POSIX: the first executable
// regular file, an empty entry being the current folder, PATH unset meaning /bin and /usr/bin;
// Windows: absolute folders only, with .com or .exe). Nothing when there is no such file.
std::optional<std::filesystem::path> find_program(std::string_view program);

// A child to be run and waited for, as the git callers build it. The program is searched on
// PATH when it holds no slash; standard input is the null device and both outputs are
// captured; the environment and, without `cwd`, the current folder are the caller's.
struct Command {
    std::string program = {};
    std::vector<std::string> args = {};
    std::optional<std::filesystem::path> cwd = {};
    // CREATE_NO_WINDOW on Windows. A POSIX child opens no console, so it changes nothing here.
    bool hide_window = false;
    // How much of each output is kept (SpawnOutput::cut says when more came).
    std::size_t output_limit = kCaptureLimit;
};

// The same command, set to open no console window. The one place that would hide a console.
Command no_window(Command command);

// Runs `command` to its end (no time limit) and returns what it wrote (each output up to its
// limit) and its exit status.
// Fails with a short text when the child could not be started (program not found, exec
// failed, working folder unusable, out of pipes or processes).
std::expected<SpawnOutput, std::string> run_capture(const Command& command);

// Runs `program` with `args` (without the program name) to its end, no time limit: standard
// input is the null device, both outputs are captured up to kCaptureLimit each (stdout drained
// on a second thread while the caller drains stderr), the child inherits no other descriptor or
// handle and runs in a new session, out of reach of a kill of the caller's process group. `env` as
// EnvPairs says. The program is searched on the caller's PATH when it holds no slash. Fails with a
// short text when the child could not be started; no child is left running then. The child is tied
// to the caller's life: it is ended when the caller dies while waiting for it (POSIX: a
// parent-death signal; Windows: a job of our own that ends its processes when its last handle
// closes). Windows: the child has no standard input at all and breaks away from the caller's job;
// where the job refuses that, the call fails with "CreateProcessW failed" (a child left in the
// host's job would be ended with it and its empty output read as a real result). `on_started`, when
// given, learns the child's pid before the wait, so that the caller can pass a stop on to it.
std::expected<SpawnOutput, std::string> spawn_capture_no_inherit(
    std::string_view program, const std::vector<std::string>& args, const EnvPairs& env,
    const std::function<void(std::uint32_t)>& on_started = {});

// Starts `program` with `args` detached and returns its process id without waiting: a new
// session, standard streams on the null device, nothing else inherited, `env` as EnvPairs
// says. The child is not the caller's child (POSIX: double fork, the intermediate process
// reaped), so it outlives the caller and is never left a zombie. Fails with a short text when
// it could not be started, exec failures of the child included. Windows: no handle at all, not
// even standard ones; it breaks away from the caller's job, and stays in it where the job
// refuses break-away, rather than not starting.
std::expected<std::uint32_t, std::string> spawn_detached_no_inherit(
    std::string_view program, const std::vector<std::string>& args, const EnvPairs& env);

// False where a child could never leave the caller's lot (Windows: the caller runs in a job that
// refuses break-away, so a captured child cannot start and a detached one is ended with the
// job); POSIX: always true, a new session stands for it.
bool children_can_leave_job();

// A run with input and a deadline, for programs that may hang (the host's `claude`).
struct LimitedRun {
    std::string std_in = {};  // written to the child's standard input, which is then closed
    std::chrono::milliseconds time_limit = std::chrono::minutes(30);
    // Once this turns ready (the caller's stop request), the run is given up as at its limit.
    std::optional<wake::Waitable> stop = {};
    // How much of each output is kept (SpawnOutput::cut says when more came).
    std::size_t output_limit = kCaptureLimit;
};
struct LimitedOutput {
    SpawnOutput output;      // exit_code -1 when the run was ended (timed out or stopped)
    bool timed_out = false;  // the limit passed; the child's whole process group was ended
    bool stopped = false;    // `stop` turned ready first; the whole group was ended too
};

// spawn_capture_no_inherit with `run.std_in` fed to the child and a time limit: when it passes,
// or `run.stop` turns ready, the child's process group (Windows: its job) is ended at once,
// what it wrote so far is kept, and the result says timed_out (or stopped). The run ends when the
// child ends, even while something it started still holds its outputs open: whatever the child left
// running in its group (Windows: its job) is ended with it, and what it wrote before it ended is
// kept. Fails with a short text when the child could not be started.
std::expected<LimitedOutput, std::string> spawn_capture_limited(
    std::string_view program, const std::vector<std::string>& args, const EnvPairs& env,
    const LimitedRun& run);

// ---- Windows text rules, pure and compiled everywhere so they are tested everywhere.

// One argument as the Windows command-line parser reads it back exactly: always wrapped in
// double quotes; an inner quote becomes \" and a run of backslashes is doubled where it stands
// before an inner quote or the closing quote.
std::string quote_windows_arg(std::string_view arg);

// The command line: the program between two double quotes (taken literally, as the parser does
// for the program name), then each argument quoted by quote_windows_arg, one blank between.
std::string build_command_line(std::string_view program, const std::vector<std::string>& args);

// The environment block: for each pair in order name "=" value and one NUL, then one more NUL;
// empty (no block, the child inherits) when `env` is empty.
std::u16string build_environment_block(const EnvPairs& env);

}  // namespace platform::spawn
