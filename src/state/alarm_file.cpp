#include "state/alarm_file.hpp"

#include "platform/file_io.hpp"

namespace state::alarm_file {

std::expected<std::string, std::string> read_alarm_file(const std::filesystem::path& path) {
    // Thousands of alarms fit in a small part of this.
    constexpr std::size_t kMaxBytes = 4 << 20;
    return platform::file_io::read_regular_file(path, kMaxBytes, platform::file_io::Links::Refuse);
}

}  // namespace state::alarm_file
