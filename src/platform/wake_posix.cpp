// Waiting on descriptors with poll(2); a process's end through a pidfd (Linux 5.3 and later).
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "platform/this_process.hpp"
#include "platform/wake.hpp"

namespace platform::wake {

void Handle::reset() {
    if (valid()) ::close(static_cast<int>(native_));
    native_ = kNone;
}

std::optional<std::size_t> wait(std::span<const Waitable> what, Clock::time_point deadline) {
    std::vector<pollfd> fds;
    fds.reserve(what.size());
    for (const Waitable& w : what) fds.push_back(pollfd{static_cast<int>(w.native), POLLIN, 0});
    const int count = ::poll(fds.data(), fds.size(), timeout_ms(deadline));
    if (count <= 0) return std::nullopt;
    for (std::size_t i = 0; i < fds.size(); ++i)
        if (fds[i].revents != 0) return i;
    return std::nullopt;
}

std::optional<Handle> process_end(std::uint32_t pid) {
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX) || pid == this_process::pid())
        return std::nullopt;
#ifdef SYS_pidfd_open
    const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
    // Close-on-exec from the start: no child this process starts inherits it.
    if (fd >= 0) {
        return Handle(static_cast<std::uintptr_t>(fd));
    }
#endif
    return std::nullopt;
}

}  // namespace platform::wake
