/*
 * Turns an alarm file's text into alarm entries, and fetches that text from disk under a size cap
 * with links refused. The two steps stay apart: read_alarm_file only reads bytes, and parse_alarms
 * only interprets text it is given, so either can be used alone.
 */
#include "state/alarm_file.hpp"

#include <cstdint>
#include <limits>
#include <utility>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "platform/file_io.hpp"

namespace state::alarm_file {

std::optional<std::vector<AlarmEntry>> parse_alarms(std::string_view text) {
    if (!base::utf8::valid(text)) return std::nullopt;
    const auto doc = base::json::parse(text);
    // Text that is not JSON, or whose top level is not an array, gives nothing; a valid empty
    // array gives an empty vector, which is not the same.
    if (!doc || !doc->is_array()) return std::nullopt;
    std::vector<AlarmEntry> out;
    for (const auto& element : *doc) {
        if (!element.is_object()) continue;
        const auto epoch = element.find("epoch");
        const auto message = element.find("message");
        // Keys other than epoch and message are ignored, and an element missing either one is
        // dropped without failing the rest.
        if (epoch == element.end() || message == element.end() || !message->is_string()) continue;
        AlarmEntry entry;
        if (epoch->is_number_unsigned()) {
            const auto v = epoch->get<std::uint64_t>();
            // An unsigned epoch above INT64_MAX, such as 2^63, cannot be held and is skipped
            // rather than wrapped to a negative value.
            if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) continue;
            entry.epoch = static_cast<std::int64_t>(v);
        } else if (epoch->is_number_integer()) {
            // Negative integers arrive here; a fractional number or a string as epoch falls to the
            // skip below.
            entry.epoch = epoch->get<std::int64_t>();
        } else {
            continue;
        }
        entry.message = message->get<std::string>();
        out.push_back(std::move(entry));
    }
    return out;
}

std::expected<std::string, std::string> read_alarm_file(const std::filesystem::path& path) {
    // Thousands of alarms fit in a small part of this.
    constexpr std::size_t kMaxBytes = 4 << 20;
    // 4 << 20 is 4 MiB; a larger file gives an error, not a partial read.
    return platform::file_io::read_regular_file(path, kMaxBytes, platform::file_io::Links::Refuse);
}

}  // namespace state::alarm_file
