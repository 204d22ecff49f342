/*
 * Holds the code shared by both platforms: reading a descriptor to its end, reporting a failed
 * standard output, naming temporaries for atomic replacement, and checks for whether an entry
 * exists and when it was last modified. Each platform's descriptor functions do the setup and the
 * single reads beneath one read_fd loop. atomic_write_string hands off to
 * detail::write_then_rename, which calls temp_beside on each attempt for a fresh name.
 */
#include "platform/file_io.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "base/path_text.hpp"
#include "base/utf8.hpp"
#include "platform/file_io_descriptor.hpp"
#include "platform/this_process.hpp"

namespace platform::file_io {

namespace detail {

std::filesystem::path temp_beside(const std::filesystem::path& target) {
    std::string name = base::path_text::to_utf8(target.filename());
    // An empty or invalid-UTF-8 name gets a fixed stem instead, so the formatted name is always
    // valid UTF-8.
    if (name.empty() || !base::utf8::valid(name)) name = "epoch";
    // A temporary of this writer's own: two writers of one target never share one.
    static std::atomic<unsigned> counter{0};
    // Gives "<name>.tmp.<pid>.<n>": target a/b.json, pid 42, counter 3 gives a/b.json.tmp.42.3;
    // the counter separates calls within one process, the pid separates processes.
    return target.parent_path() /
           base::path_text::from_utf8(fmt::format(
               "{}.tmp.{}.{}", name, platform::this_process::pid(), counter.fetch_add(1)));
}

}  // namespace detail

std::expected<std::string, std::string> read_fd(int fd) {
    // Binary mode must be set before the first read.
    if (auto failed = descriptor::read_as_bytes(fd)) return std::unexpected(*failed);
    std::string out;
    char buf[65536];
    for (;;) {
        const long n = descriptor::read_some(fd, buf, sizeof buf);
        if (n < 0) {
            // Any other error drops the bytes read so far.
            if (errno == EINTR) continue;
            return std::unexpected(std::string(std::strerror(errno)));
        }
        // An empty stream yields an empty string.
        if (n == 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

std::expected<std::string, std::string> read_stdin() { return read_fd(this_process::kStdinFd); }

int finish_stdout(int status) {
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return status;
    // Taken before fprintf can change errno.
    const int err = errno;
    // Said once, however often a command and the program after it look.
    static std::atomic<bool> said{false};
    if (!said.exchange(true))
        std::fprintf(stderr, "Cannot write to standard output: %s\n",
                     err != 0 ? std::strerror(err) : "write error");
    return 1;
}

std::expected<void, std::string> atomic_write_string(const std::filesystem::path& target,
                                                     std::string_view text, Durable durable) {
    return detail::write_then_rename(target, durable, text, std::nullopt);
}

std::expected<void, std::string> atomic_write_string(const std::filesystem::path& target,
                                                     std::string_view text,
                                                     std::filesystem::perms mode, Durable durable) {
    return detail::write_then_rename(target, durable, text, mode);
}

bool entry_exists(const std::filesystem::path& path) {
    std::error_code ec;
    // A failed lookup leaves a status that exists() reports as false.
    return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

std::optional<std::int64_t> mtime_epoch(const std::filesystem::path& path) {
    std::error_code ec;
    const auto t = std::filesystem::last_write_time(path, ec);
    if (ec) return std::nullopt;
    const auto sys = std::chrono::file_clock::to_sys(t);
    // floor rounds toward negative infinity: 1.5 s before the epoch gives -2.
    return std::chrono::floor<std::chrono::seconds>(sys).time_since_epoch().count();
}

}  // namespace platform::file_io
