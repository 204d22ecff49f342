// Files through POSIX descriptors.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/file_io.hpp"
#include "platform/file_io_descriptor.hpp"

namespace platform::file_io {

namespace descriptor {

std::optional<std::string> read_as_bytes(int) { return std::nullopt; }

long read_some(int fd, char* buf, std::size_t size) { return ::read(fd, buf, size); }

}  // namespace descriptor

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    auto text = read_fd(fd);
    ::close(fd);
    return text;
}

namespace {

constexpr const char* kLink = "a symbolic link";

// The system's reason for a failed open; a link refused by O_NOFOLLOW says so.
std::string open_error(int err) { return err == ELOOP ? kLink : std::strerror(err); }

// Closes a descriptor however the function that opened it returns.
struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
};

// The size of the opened `fd` when it is a regular file; else why not.
std::expected<std::uint64_t, std::string> regular_size(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
    return static_cast<std::uint64_t>(st.st_size);
}

// The bytes of the opened `fd` (closed here) when it is a regular file of at most `max_bytes`.
std::expected<std::string, std::string> read_opened(int fd, std::size_t max_bytes) {
    const Closer closer{fd};
    const auto size = regular_size(fd);
    if (!size) return std::unexpected(size.error());
    const std::string too_large = fmt::format("larger than {} bytes", max_bytes);
    if (*size > max_bytes) return std::unexpected(too_large);
    // The file may grow after fstat: read no more than one byte past the limit.
    std::string out;
    char buf[65536];
    for (;;) {
        const std::size_t want = std::min(sizeof buf, max_bytes + 1 - out.size());
        const ssize_t n = ::read(fd, buf, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(std::string(std::strerror(errno)));
        }
        if (n == 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > max_bytes) return std::unexpected(too_large);
    }
}

// Non-blocking: a FIFO would otherwise wait in open for a writer that never comes.
constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

}  // namespace

std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path,
                                                          std::size_t max_bytes, Links links) {
    const int fd = ::open(path.c_str(), kReadFlags | (links == Links::Refuse ? O_NOFOLLOW : 0));
    if (fd < 0) return std::unexpected(open_error(errno));
    return read_opened(fd, max_bytes);
}

std::expected<std::string, std::string> read_regular_file_below(
    const std::filesystem::path& root, const std::filesystem::path& relative,
    std::size_t max_bytes) {
    int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return std::unexpected(std::string(std::strerror(errno)));
    std::vector<std::filesystem::path> parts(relative.begin(), relative.end());
    const auto plain = [](const std::filesystem::path& part) {
        return !part.empty() && part != "." && part != ".." && part != "/";
    };
    if (parts.empty() || relative.is_absolute() ||
        !std::all_of(parts.begin(), parts.end(), plain)) {
        ::close(dir);
        return std::unexpected(std::string("not a path below the folder"));
    }
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const int next =
            ::openat(dir, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int err = errno;
        ::close(dir);
        // A folder that is a link fails as ELOOP or, with O_DIRECTORY, ENOTDIR.
        if (next < 0) return std::unexpected(err == ENOTDIR ? kLink : open_error(err));
        dir = next;
    }
    const int fd = ::openat(dir, parts.back().c_str(), kReadFlags | O_NOFOLLOW);
    const int err = errno;
    ::close(dir);
    if (fd < 0) return std::unexpected(open_error(err));
    return read_opened(fd, max_bytes);
}

std::expected<void, std::string> append_file(const std::filesystem::path& path,
                                             std::string_view text, Links links, bool own_line) {
    const int fd = ::open(path.c_str(),
                          (own_line ? O_RDWR : O_WRONLY) | O_APPEND | O_CREAT | O_NONBLOCK |
                              O_NOCTTY | O_CLOEXEC | (links == Links::Refuse ? O_NOFOLLOW : 0),
                          0644);
    if (fd < 0) return std::unexpected(open_error(errno));
    const Closer closer{fd};
    const auto size = regular_size(fd);
    if (!size) return std::unexpected(size.error());
    std::string joined;
    if (own_line && *size > 0) {
        char last = '\n';
        if (::pread(fd, &last, 1, static_cast<off_t>(*size - 1)) == 1 && last != '\n') {
            joined = "\n";
            joined += text;
            text = joined;
        }
    }
    // One write per call where the system allows it, so lines of concurrent writers stay whole.
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(std::string(std::strerror(errno)));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

std::expected<void, std::string> empty_file(const std::filesystem::path& path) {
    // Not O_TRUNC: the type is judged first, on the opened file itself.
    const int fd = ::open(
        path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(open_error(errno));
    const Closer closer{fd};
    const auto size = regular_size(fd);
    if (!size) return std::unexpected(size.error());
    if (*size != 0 && ::ftruncate(fd, 0) != 0) return std::unexpected(std::strerror(errno));
    return {};
}

namespace detail {

std::expected<void, std::string> write_then_rename(const std::filesystem::path& target,
                                                   Durable durable, std::string_view text,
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
    // The content reaches the disk before the name does: renamed first, a power loss could
    // leave the target empty.
    if (::fsync(fd) != 0) {
        const std::string err = std::strerror(errno);
        ::close(fd);
        ::unlink(tmp.c_str());
        return std::unexpected(err);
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
    if (durable == Durable::Name) {
        const std::filesystem::path parent = target.parent_path();
        const int dir =
            ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // The file is replaced either way; a folder that cannot be synced (some file systems
        // refuse) only leaves the replacement as durable as the system makes it.
        if (dir >= 0) {
            (void)::fsync(dir);
            ::close(dir);
        }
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
