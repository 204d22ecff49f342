// The platform-free half of process identity: a perch record's pid and start time.
#include "platform/process_identity.hpp"

#include "base/time.hpp"

namespace platform::process_identity {

std::optional<std::uint32_t> recorded_zib_process(const state::perch_record::InfoJson& record) {
    const auto pid = record.pid.number();
    if (!pid) return std::nullopt;
    const auto started = base::time::parse_timestamp(record.started);
    if (!started) return std::nullopt;
    // An hour of slack: the zone word is not read back, and a change of daylight saving time
    // between writing and reading moves local time by that much.
    if (!is_zib_process(*pid, *started + 3600)) return std::nullopt;
    return pid;
}

}  // namespace platform::process_identity
