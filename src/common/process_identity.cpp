// The platform-free half of process identity: a perch record's pid and start time.
#include "common/process_identity.hpp"

#include <ctime>
#include <iomanip>
#include <sstream>

namespace common::process_identity {

std::optional<std::uint32_t> recorded_zib_process(const common::types::InfoJson& record) {
    const auto pid = record.pid.number();
    if (!pid) return std::nullopt;
    std::tm tm{};
    std::istringstream in(record.started);
    in >> std::get_time(&tm, "%Y-%m-%d %H:%M:%S");
    if (in.fail()) return std::nullopt;
    tm.tm_isdst = -1;
    const std::time_t started = std::mktime(&tm);
    if (started == static_cast<std::time_t>(-1)) return std::nullopt;
    // An hour of slack: the zone word is not read back, and a change of daylight saving time
    // between writing and reading moves local time by that much.
    if (!is_zib_process(*pid, static_cast<std::int64_t>(started) + 3600)) return std::nullopt;
    return pid;
}

}  // namespace common::process_identity
