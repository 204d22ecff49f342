#pragma once
// Reading whole files and streams as bytes, and replacing a file whole.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace common::file_io {

// Everything readable from `fd` until end of input (interrupted reads retried); the system
// error text on failure.
std::expected<std::string, std::string> read_fd(int fd);

// The whole file as bytes; the system error text when it cannot be opened or read (a folder
// included).
std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

// The whole file as bytes when it is a regular file (after symbolic links) of at most
// `max_bytes`; otherwise, or when it cannot be opened or read, a short reason. Never blocks on
// a FIFO or reads a device: the type is judged on the opened file itself.
std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path,
                                                          std::size_t max_bytes);

// Makes `text` the whole content of `target`: written to a temporary file of this writer's
// own beside it, then renamed over it. Returns the system error; the temporary is removed on
// failure. The target's folder must exist.
std::expected<void, std::string> atomic_write_string(const std::filesystem::path& target,
                                                     std::string_view text);

}  // namespace common::file_io
