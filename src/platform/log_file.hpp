#pragma once
// The logs of the long-lived loops (the psyche wrapper's, the spine's): one line per event, the
// local time in front, appended with the file opened anew for each line.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform::log_file {

// "[HH:MM:SS] text" and a line feed, the local time of `epoch` ("00:00:00" when it has none).
std::string line(std::int64_t epoch, std::string_view text);

// Appends line(now, text) to the log at `path`, never through a link and never blocking. A
// failure is dropped: a log must never stop the loop that writes it.
void append(const std::filesystem::path& path, std::string_view text);

}  // namespace platform::log_file
