#pragma once
// Child processes forked from the test to race on shared files (POSIX): the one harness of the
// concurrency tests. A child runs its work and exits with what the work returns, without
// running the parent's exit handlers or test teardown.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <stdexcept>
#include <vector>

namespace testsupport {

class ForkedChildren {
  public:
    // Forks `count` children at once; child `i` runs `work(i)` and exits with its result (0 for
    // success).
    ForkedChildren(int count, const std::function<int(int)>& work) {
        for (int i = 0; i < count; ++i) {
            const pid_t pid = ::fork();
            if (pid < 0) throw std::runtime_error("fork failed");
            if (pid == 0) ::_exit(work(i));
            pids_.push_back(pid);
            running_.push_back(pid);
        }
    }
    // Never leaves a child behind.
    ~ForkedChildren() { wait(); }
    ForkedChildren(const ForkedChildren&) = delete;
    ForkedChildren& operator=(const ForkedChildren&) = delete;

    // True once every child has ended; does not block.
    bool ended() {
        reap(WNOHANG);
        return running_.empty();
    }
    // Waits for every child; the number that did not exit with status 0.
    int wait() {
        reap(0);
        return failures_;
    }
    int failures() const { return failures_; }
    // Every child's pid, in the order of `i`; still theirs after they ended.
    const std::vector<pid_t>& pids() const { return pids_; }

  private:
    void reap(int options) {
        std::erase_if(running_, [&](pid_t pid) {
            int status = 0;
            pid_t got = 0;
            do got = ::waitpid(pid, &status, options);
            while (got < 0 && errno == EINTR);
            if (got == 0) return false;  // still running
            if (got != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failures_;
            return true;
        });
    }

    std::vector<pid_t> pids_;
    std::vector<pid_t> running_;
    int failures_ = 0;
};

}  // namespace testsupport
