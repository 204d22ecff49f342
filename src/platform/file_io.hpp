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
// The line is written once per process, however often this is asked.
int finish_stdout(int status);

// The whole file as bytes; the system error text when it cannot be opened or read (a folder
// included).
std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

// What a reader does about a symbolic link at the name it opens.
enum class Links {
    Follow,  // Claude Code's and the user's own files, which may well be links
    Refuse,  // files this program keeps, and project files it acts on: there a link is a trap
};

// The one reader of a state, project or host file. The whole file as bytes when it is a regular
// file of at most `max_bytes`; otherwise, or when it cannot be opened or read, a short reason
// ("a symbolic link", "not a regular file", "larger than N bytes", or the system's). Never
// blocks on a FIFO or reads a device: the type is judged on the opened file itself.
std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path,
                                                          std::size_t max_bytes, Links links);

// The same for the file `relative` below `root` (plain names only), where no part of
// `relative` may be a symbolic link; `root` itself may be reached through links. A project's
// `.claude/<name>`: the project may live behind a link, its drop files may not.
std::expected<std::string, std::string> read_regular_file_below(
    const std::filesystem::path& root, const std::filesystem::path& relative,
    std::size_t max_bytes);

// Appends `text` to the file at `path`, creating it (mode 0644) when missing: never anything
// but a regular file, never waiting on a FIFO, a link at `path` treated as `links` says. With
// `own_line`, a line feed goes first when the file is not empty and does not end with one, so
// that the text starts a line of its own. The reason on failure, a short write included.
std::expected<void, std::string> append_file(const std::filesystem::path& path,
                                             std::string_view text, Links links,
                                             bool own_line = false);

// Creates the file at `path` empty, or empties it in place (so it keeps its creation time):
// never through a symbolic link, never waiting on a FIFO, never anything but a regular file.
// The reason on failure.
std::expected<void, std::string> empty_file(const std::filesystem::path& path);

// What an atomic replace has made sure of when it returns. The new content is always on the
// storage device before the rename, so a power loss leaves the old file or the new one, never an
// empty one. Name: the folder is synced after the rename too, so that the replacement itself
// survives a power loss (a user's or an agent's file that holds what cannot be had again).
enum class Durable { Content, Name };

// Makes `text` the whole content of `target`: written to a temporary file of this writer's
// own beside it, synced, then renamed over it (on Windows, a target held open by a reader that
// does not share deletion is waited for a moment). Returns the system error; the temporary is
// removed on failure. The target's folder must exist.
std::expected<void, std::string> atomic_write_string(const std::filesystem::path& target,
                                                     std::string_view text,
                                                     Durable durable = Durable::Content);
// The same, the new file getting `mode` exactly (the umask not applied; POSIX only: Windows
// files have no such mode).
std::expected<void, std::string> atomic_write_string(const std::filesystem::path& target,
                                                     std::string_view text,
                                                     std::filesystem::perms mode,
                                                     Durable durable = Durable::Content);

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
                                                   Durable durable, std::string_view text,
                                                   std::optional<std::filesystem::perms> mode);
}  // namespace detail

}  // namespace platform::file_io
