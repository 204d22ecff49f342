#pragma once
// A real process of this program's name to record in a perch, for the tests that signal it.
// POSIX: it is forked, signalled and reaped here.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "platform/process_identity.hpp"
#include "support/test_support.hpp"

namespace perchtest {

namespace fs = std::filesystem;

// A child that sleeps until it is signalled; reaped (and killed if still running) at the end.
// By default it runs from a file named `zib`, so that it counts as a poll of this program;
// `as_zib` false makes it any other program.
class Sleeper {
  public:
    explicit Sleeper(bool as_zib = true) {
        static const testsupport::TempDir dir;
        static const std::string zib_copy = [] {
            fs::copy_file(TEST_CHILD_BINARY, dir.path() / "zib",
                          fs::copy_options::overwrite_existing);
            return (dir.path() / "zib").string();
        }();
        const std::string program = as_zib ? zib_copy : std::string(TEST_CHILD_BINARY);
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("sleep:120000"),
                            nullptr};
            ::execv(program.c_str(), argv);
            ::_exit(127);
        }
        // Past exec: /proc then shows the program, not a copy of the test.
        const std::string exe = "/proc/" + std::to_string(pid_) + "/exe";
        testsupport::eventually([&] {
            std::error_code ec;
            return fs::read_symlink(exe, ec).filename() == fs::path(program).filename();
        });
    }
    ~Sleeper() {
        if (!reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Sleeper(const Sleeper&) = delete;
    Sleeper& operator=(const Sleeper&) = delete;

    std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
    std::string json() const { return std::to_string(pid_); }
    // JSON text of the child's start token, as the poll records its own; `skew` names a process
    // that held the pid at another moment.
    std::string start_json(std::int64_t skew = 0) const {
        const auto token = platform::process_identity::start_token(pid());
        return std::to_string(static_cast<std::int64_t>(token.value_or(0)) + skew);
    }

    // The signal that ended the child. A child that nobody signalled is killed here, so a
    // result of SIGKILL means "it was left running".
    int end_signal() {
        if (!reaped_) {
            ::kill(pid_, SIGKILL);
        }
        return wait_signal();
    }
    // Waits for a child that was asked to end; its ending signal (0 for a normal exit).
    int wait_signal() {
        if (!reaped_) {
            ::waitpid(pid_, &status_, 0);
            reaped_ = true;
        }
        return WIFSIGNALED(status_) ? WTERMSIG(status_) : 0;
    }

  private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
};

}  // namespace perchtest
