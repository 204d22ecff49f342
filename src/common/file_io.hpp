#pragma once
// Reading whole files and streams as bytes.
#include <expected>
#include <filesystem>
#include <string>

namespace common::file_io {

// Everything readable from `fd` until end of input (interrupted reads retried); the system
// error text on failure.
std::expected<std::string, std::string> read_fd(int fd);

// The whole file as bytes; the system error text when it cannot be opened or read (a folder
// included).
std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

}  // namespace common::file_io
