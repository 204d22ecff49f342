// Files through POSIX descriptors.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/file_io.hpp"

namespace platform::file_io {

std::expected<std::string, std::string> read_fd(int fd) {
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(std::string(std::strerror(errno)));
        }
        if (n == 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    auto text = read_fd(fd);
    ::close(fd);
    return text;
}

std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path,
                                                          std::size_t max_bytes) {
    // Non-blocking open: a FIFO would otherwise wait here for a writer that never comes.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const std::string err = std::strerror(errno);
        ::close(fd);
        return std::unexpected(err);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::unexpected(std::string("not a regular file"));
    }
    const std::string too_large = fmt::format("larger than {} bytes", max_bytes);
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
        ::close(fd);
        return std::unexpected(too_large);
    }
    // The file may grow after fstat: read no more than one byte past the limit.
    std::string out;
    char buf[65536];
    for (;;) {
        const std::size_t want = std::min(sizeof buf, max_bytes + 1 - out.size());
        const ssize_t n = ::read(fd, buf, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            const std::string err = std::strerror(errno);
            ::close(fd);
            return std::unexpected(err);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > max_bytes) {
            ::close(fd);
            return std::unexpected(too_large);
        }
    }
    ::close(fd);
    return out;
}

namespace detail {

std::expected<void, std::string> write_then_rename(const std::filesystem::path& target,
                                                   std::string_view text,
                                                   std::optional<std::filesystem::perms> mode) {
    std::filesystem::path tmp;
    int fd = -1;
    // A name left behind by a crashed writer whose pid is ours again is skipped, not fatal.
    for (int attempt = 0; attempt < 10000; ++attempt) {
        tmp = temp_beside(target);
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0 || errno != EEXIST) break;
    }
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    // The creation mode passed through the umask; a mode the caller names is meant as given.
    if (mode && ::fchmod(fd, static_cast<mode_t>(*mode & std::filesystem::perms::mask)) != 0) {
        const std::string err = std::strerror(errno);
        ::close(fd);
        ::unlink(tmp.c_str());
        return std::unexpected(err);
    }
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const std::string err = std::strerror(errno);
            ::close(fd);
            ::unlink(tmp.c_str());
            return std::unexpected(err);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) {
        const std::string err = std::strerror(errno);
        ::unlink(tmp.c_str());
        return std::unexpected(err);
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        const std::string err = std::strerror(errno);
        ::unlink(tmp.c_str());
        return std::unexpected(err);
    }
    return {};
}

}  // namespace detail

std::expected<void, std::string> flush_to_disk(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    const int rc = ::fsync(fd);
    const std::string err = rc != 0 ? std::strerror(errno) : "";
    ::close(fd);
    if (rc != 0) return std::unexpected(err);
    return {};
}

}  // namespace platform::file_io
