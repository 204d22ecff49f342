#include <time.h>

#include "common/local_time.hpp"

namespace common::local_time {

std::optional<Local> local(std::int64_t epoch) {
    const auto t = static_cast<std::time_t>(epoch);
    Local out;
    if (::localtime_s(&out.fields, &t) != 0) return std::nullopt;
    // No tm_gmtoff here: the offset is the local reading taken as UTC, minus the instant.
    std::tm copy = out.fields;
    const std::time_t as_utc = ::_mkgmtime(&copy);
    if (as_utc == static_cast<std::time_t>(-1)) return std::nullopt;
    out.utc_offset_secs = static_cast<long>(as_utc - t);
    return out;
}

std::optional<std::tm> utc(std::int64_t epoch) {
    const auto t = static_cast<std::time_t>(epoch);
    std::tm out{};
    if (::gmtime_s(&out, &t) != 0) return std::nullopt;
    return out;
}

std::int64_t from_utc_fields(const std::tm& fields) {
    std::tm copy = fields;
    return static_cast<std::int64_t>(::_mkgmtime(&copy));
}

}  // namespace common::local_time
