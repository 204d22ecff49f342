/*
 * Formats log lines with a local HH:MM:SS in front and appends each one to a file, refusing links
 * and ignoring the result of the append.
 */
#include "platform/log_file.hpp"

#include <fmt/format.h>

#include "base/time.hpp"
#include "platform/file_io.hpp"
#include "platform/local_time.hpp"

namespace platform::log_file {

std::string line(std::int64_t epoch, std::string_view text) {
    const std::tm at =
        platform::local_time::local(epoch).value_or(platform::local_time::Local{}).fields;
    // Only the hour, minute and second are printed; the date is left out.
    return fmt::format("[{:02}:{:02}:{:02}] {}\n", at.tm_hour, at.tm_min, at.tm_sec, text);
}

void append(const std::filesystem::path& path, std::string_view text) {
    (void)platform::file_io::append_file(path, line(base::time::now_epoch_secs(), text),
                                         platform::file_io::Links::Refuse);
}

}  // namespace platform::log_file
