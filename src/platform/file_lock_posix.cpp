#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/file_lock.hpp"

namespace platform::file_lock {

namespace {

// The locked descriptor of "<file>.lock"; -1 (no error) when `wait` is false and it is held.
std::expected<int, std::string> lock_beside(const std::filesystem::path& file, bool wait) {
    const std::filesystem::path lock_path(file.native() + ".lock");
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    // A wait cut short by a signal is retried; any other failure closes the descriptor so it does
    // not leak.
    while (::flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        // errno is saved before close can overwrite it.
        const int err = errno;
        ::close(fd);
        // Only a lock held elsewhere in non-blocking mode gives -1, which try_beside turns into an
        // empty optional.
        if (!wait && err == EWOULDBLOCK) return -1;
        return std::unexpected(std::string(std::strerror(err)));
    }
    return fd;
}

}  // namespace

std::expected<FileLock, std::string> FileLock::beside(const std::filesystem::path& file) {
    const auto fd = lock_beside(file, true);
    if (!fd) return std::unexpected(fd.error());
    return FileLock(*fd);
}

std::expected<std::optional<FileLock>, std::string> FileLock::try_beside(
    const std::filesystem::path& file) {
    const auto fd = lock_beside(file, false);
    if (!fd) return std::unexpected(fd.error());
    if (*fd < 0) return std::optional<FileLock>();
    return std::optional<FileLock>(FileLock(*fd));
}

// Closing the descriptor releases the lock.
void FileLock::release(std::intptr_t handle) { ::close(static_cast<int>(handle)); }

}  // namespace platform::file_lock
