#pragma once
// The alarm file of a Self (pulses/<id>.json, state::zibery::alarm_file): how it is read, for
// the alarm commands and for the psyche wrapper that shows the pending alarms to the psyche.
#include <expected>
#include <filesystem>
#include <string>

namespace state::alarm_file {

// The alarm file's bytes, read as the plain file of this program's own that it must be: a
// link, a FIFO, a device or a file over 4 MiB gives the reason instead.
std::expected<std::string, std::string> read_alarm_file(const std::filesystem::path& path);

}  // namespace state::alarm_file
