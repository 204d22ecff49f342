#pragma once
// The alarm file of a Self (pulses/<id>.json, state::zibery::alarm_file): how it is read, for
// the alarm commands and for the psyche wrapper that shows the pending alarms to the psyche.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace state::alarm_file {

struct AlarmEntry {
    std::int64_t epoch = 0;  // Unix seconds at which the alarm falls due
    std::string message;
    bool operator==(const AlarmEntry&) const = default;
};

// The entries of an alarm file's text: none when the text is not UTF-8 holding one JSON array.
// An element that is not an alarm (no integer epoch within 64 bits, a message that is not
// text, not an object) is skipped.
std::optional<std::vector<AlarmEntry>> parse_alarms(std::string_view text);

// The alarm file's bytes, read as the plain file of this program's own that it must be: a
// link, a FIFO, a device or a file over 4 MiB gives the reason instead.
std::expected<std::string, std::string> read_alarm_file(const std::filesystem::path& path);

}  // namespace state::alarm_file
