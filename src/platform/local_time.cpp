/*
 * Builds and reads the program's time texts on top of local() and utc(). It makes a local stamp
 * with a Pacific zone word, parses that stamp back to Unix seconds, and writes ISO 8601 texts with
 * a local offset or in UTC.
 */
#include "platform/local_time.hpp"

#include <fmt/format.h>

#include <ctime>
#include <iomanip>
#include <sstream>

#include "base/time.hpp"

namespace platform::local_time {

std::string zone_word(long utc_offset_secs) {
    if (utc_offset_secs == -28800) return "PST";
    if (utc_offset_secs == -25200) return "PDT";
    return "PT";
}

std::string format_timestamp() {
    const auto local =
        local_time::local(base::time::now_epoch_secs()).value_or(local_time::Local{});
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local.fields);
    return fmt::format("{} {}", buf, zone_word(local.utc_offset_secs));
}

std::optional<std::int64_t> parse_timestamp(const std::string& text) {
    std::tm tm{};
    std::istringstream in(text);
    in >> std::get_time(&tm, "%Y-%m-%d %H:%M:%S");
    if (in.fail()) return std::nullopt;
    // -1 lets mktime decide on daylight saving itself, because the zone word is not read back.
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) return std::nullopt;
    return static_cast<std::int64_t>(t);
}

std::optional<std::string> format_local_iso_offset(std::int64_t epoch) {
    const auto local = local_time::local(epoch);
    if (!local) return std::nullopt;
    char buf[64];
    // strftime returns 0 when the text does not fit the buffer, and that gives nothing.
    if (std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local->fields) == 0)
        return std::nullopt;
    const long off = local->utc_offset_secs;
    // The sign is printed apart from the size of the offset. For example, -25200 gives a = 25200
    // and then "-07:00".
    const long a = off < 0 ? -off : off;
    return fmt::format("{}{}{:02}:{:02}", buf, off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
}

std::optional<std::string> format_utc_iso(std::int64_t epoch) {
    const auto utc = local_time::utc(epoch);
    if (!utc) return std::nullopt;
    char buf[64];
    if (std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &*utc) == 0) return std::nullopt;
    return std::string(buf);
}

}  // namespace platform::local_time
