// The POSIX sleeper: forked, signalled and reaped here.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "support/sleeper.hpp"
#include "support/test_support.hpp"

namespace testsupport {

// Every method below shares this state: once the child is reaped, its pid is never waited on or
// signalled again.
struct Sleeper::Impl {
    bool reaped = false;
    int status = 0;

    // Reaps the child once it has ended, waiting at most `timeout_ms`.
    bool reap(pid_t pid, int timeout_ms) {
        // status keeps the result of the first reap; later calls return at once.
        if (reaped) return true;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        // With WNOHANG, waitpid returns 0 while the child runs, so the loop checks every 10 ms; a
        // timeout of 0 gives a single check.
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        reaped = true;
        return true;
    }
};

Sleeper::Sleeper(bool as_zib) : impl_(std::make_unique<Impl>()) {
    // Static, so every Sleeper in the process runs the same copy, made on the first construction.
    static const TempDir dir;
    static const std::string zib_copy = [] {
        fs::copy_file(TEST_CHILD_BINARY, dir.path() / "zib", fs::copy_options::overwrite_existing);
        return (dir.path() / "zib").string();
    }();
    const std::string program = as_zib ? zib_copy : std::string(TEST_CHILD_BINARY);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("sleep:120000"),
                        nullptr};
        ::execv(program.c_str(), argv);
        ::_exit(127);
    }
    pid_ = static_cast<std::uint32_t>(pid);
    // Past exec: /proc then shows the program, not a copy of the test.
    const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    // Waits until the exec has replaced the forked copy of the test, so a recorded pid already
    // shows the sleeper program.
    eventually([&] {
        std::error_code ec;
        return fs::read_symlink(exe, ec).filename() == fs::path(program).filename();
    });
}

Sleeper::~Sleeper() { end(); }

bool Sleeper::ended_by_request() {
    if (!impl_->reap(static_cast<pid_t>(pid_), 20000)) return false;
    // An exit or a SIGKILL gives false; only SIGTERM counts as a stop request.
    return WIFSIGNALED(impl_->status) && WTERMSIG(impl_->status) == SIGTERM;
}

bool Sleeper::left_running() {
    if (impl_->reap(static_cast<pid_t>(pid_), 0)) return false;
    end();
    return true;
}

// A reaped child is skipped so that a pid the system may have reused is never killed.
void Sleeper::end() {
    if (impl_->reaped) return;
    ::kill(static_cast<pid_t>(pid_), SIGKILL);
    impl_->reap(static_cast<pid_t>(pid_), 60000);
}

}  // namespace testsupport
