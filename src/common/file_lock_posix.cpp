#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/file_lock.hpp"

namespace common::file_lock {

std::expected<FileLock, std::string> FileLock::beside(const std::filesystem::path& file) {
    const std::filesystem::path lock_path(file.native() + ".lock");
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    // A signal that interrupts the wait retries it; any other failure closes the descriptor before
    // returning its error.
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        const std::string err = std::strerror(errno);
        ::close(fd);
        return std::unexpected(err);
    }
    return FileLock(fd);
}

// Closing the descriptor releases the lock.
void FileLock::release(std::intptr_t handle) { ::close(static_cast<int>(handle)); }

}  // namespace common::file_lock
