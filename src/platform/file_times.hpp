#pragma once
// A file's creation and last-modification times, as far as its file system keeps them.
#include <chrono>
#include <filesystem>
#include <optional>

namespace platform::file_times {

struct FileTimes {
    // Nothing when the file system keeps no creation time.
    std::optional<std::chrono::system_clock::time_point> created;
    std::optional<std::chrono::system_clock::time_point> modified;
};

// The times of the file at `path`, symbolic links followed; nothing when its metadata cannot be
// read (no such file, no access).
std::optional<FileTimes> read(const std::filesystem::path& path);

}  // namespace platform::file_times
