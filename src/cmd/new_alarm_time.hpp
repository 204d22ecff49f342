#pragma once
// The time grammar of `new-alarm`: "+30m", "+2h", "+1h30m" from now, or an absolute time
// (RFC 3339 with an offset, or a naive local "%Y-%m-%dT%H:%M:%S").
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace cmd::new_alarm {

// "+<relative>" or an absolute time, as Unix seconds; the error text otherwise. The text is
// not trimmed. A result too large for the local calendar is refused as out of range.
std::expected<std::int64_t, std::string> parse_time_spec(std::string_view spec);
// Seconds of "Nm", "Nh" or "NhMm" (`rest` is the time text after its "+"); N and M may carry a
// sign. An amount beyond 64 bits gives "time spec out of range in '<rest>'".
std::expected<std::int64_t, std::string> parse_relative_spec(std::string_view rest);
// Unix seconds of an RFC 3339 time with offset, or of a naive "%Y-%m-%dT%H:%M:%S" read as
// local time; a naive time in a clock-change gap or overlap gives
// "ambiguous local datetime '<spec>'".
std::expected<std::int64_t, std::string> parse_absolute_spec(std::string_view spec);

}  // namespace cmd::new_alarm
