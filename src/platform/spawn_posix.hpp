#pragma once
// The POSIX fork/exec core behind platform::spawn and platform::handoff. Internal to those two.
#include <signal.h>
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::spawn_posix {

// A child ready to start: texts checked and the program resolved before the fork, so that
// between fork and exec the child only makes async-signal-safe calls.
struct Prepared {
    std::string path;               // the program to exec
    std::vector<std::string> argv;  // argv[0] is the program as given
    bool inherit_env = true;        // exec with the caller's environment
    std::vector<std::string> env;   // "name=value" entries when !inherit_env

    // Fails on a NUL byte in the program or an argument, on an environment name that is empty,
    // holds "=" or a NUL, on a value holding a NUL, and when a program without a slash is not
    // found on PATH. `env` null (or pointing to an empty list) inherits the caller's.
    static std::expected<Prepared, std::string> make(
        std::string_view program, const std::vector<std::string>& args,
        const std::vector<std::pair<std::string, std::string>>* env);
};

// The child's standard streams; -1 leaves the caller's stream in place.
struct Stdio {
    int in = -1;
    int out = -1;
    int err = -1;
};

struct StartOptions {
    Stdio stdio;
    bool new_session = false;
    const std::filesystem::path* cwd = nullptr;
    // The child is sent `tie_signal` when the thread that started it ends, the caller's death
    // included; a caller that waits for its child on that thread ties the child to its life.
    bool tie_to_parent = false;
    int tie_signal = SIGKILL;
};

// Forks and execs. Every descriptor above 2 is closed at exec, and signals the caller ignores
// or blocks (SIGPIPE) are back to default in the child. Returns the child's pid once exec has
// succeeded; otherwise the error of the failed step ("exec failed: ...") with that child reaped.
std::expected<pid_t, std::string> start(const Prepared& child, const StartOptions& options);

// Waits for `pid` (retrying on EINTR) and returns its raw wait status; fails when the status
// cannot be read (the child was reaped elsewhere).
std::expected<int, std::string> wait_for(pid_t pid);

}  // namespace platform::spawn_posix
