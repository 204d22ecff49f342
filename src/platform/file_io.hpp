#pragma once
// Reading whole files and streams as bytes, and replacing a file whole.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform::file_io {

// Everything readable from `fd` (a C runtime descriptor on Windows, read in binary mode) until
// end of input (interrupted reads retried); the system error text on failure.
std::expected<std::string, std::string> read_fd(int fd);

// Everything on standard input until its end, byte for byte (no line-end translation); the
// system error text on failure.
std::expected<std::string, std::string> read_stdin();

// The exit status of a command whose answer went to standard output through stdio: `status`
// once everything was written, else 1 after "Cannot write to standard output: <why>" on
// standard error (a full disk, a closed pipe), so that no answer is taken as given unseen.
int finish_stdout(int status);

// The whole file as bytes; the system error text when it cannot be opened or read (a folder
// included).
std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

// The whole file as bytes when it is a regular file (after symbolic links) of at most
// `max_bytes`; otherwise, or when it cannot be opened or read, a short reason. Never blocks on
// a FIFO or reads a device: the type is judged on the opened file itself.
std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path,
                                                          std::size_t max_bytes);

// Makes `text` the whole content of `target`: written to a temporary file of this writer's
// own beside it, then renamed over it (on Windows, a target held open by a reader that does not
// share deletion is waited for a moment). Returns the system error; the temporary is removed
// on failure. The target's folder must exist.
std::expected<void, std::string> atomic_write_string(const std::filesystem::path& target,
                                                     std::string_view text);
// The same, the new file getting `mode` exactly (the umask not applied; POSIX only: Windows
// files have no such mode).
std::expected<void, std::string> atomic_write_string(const std::filesystem::path& target,
                                                     std::string_view text,
                                                     std::filesystem::perms mode);

// Forces what was written to `path` onto the storage device (fsync; FlushFileBuffers on
// Windows). The system error on failure.
std::expected<void, std::string> flush_to_disk(const std::filesystem::path& path);

// True when an entry is at `path`: a symbolic link counts as itself, not followed, so a dangling
// one counts too. A path that cannot be looked at counts as nothing there.
bool entry_exists(const std::filesystem::path& path);

// Whole Unix seconds (rounded down) of the file's last modification; nothing when it cannot be
// read.
std::optional<std::int64_t> mtime_epoch(const std::filesystem::path& path);

namespace detail {
// A fresh temporary name beside `target` for this writer.
std::filesystem::path temp_beside(const std::filesystem::path& target);
// The platform half of atomic_write_string.
std::expected<void, std::string> write_then_rename(const std::filesystem::path& target,
                                                   std::string_view text,
                                                   std::optional<std::filesystem::perms> mode);
}  // namespace detail

}  // namespace platform::file_io
