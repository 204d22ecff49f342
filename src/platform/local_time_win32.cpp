#include <time.h>

#include <chrono>

#include "platform/local_time.hpp"

namespace platform::local_time {
namespace {

// The C runtime refuses instants before 1970; the calendar arithmetic of <chrono> has no such
// limit.
std::tm civil_fields(std::int64_t epoch) {
    using namespace std::chrono;
    const sys_seconds at{seconds(epoch)};
    const sys_days day = floor<days>(at);
    const year_month_day ymd{day};
    const hh_mm_ss<seconds> time{at - day};
    std::tm out{};
    out.tm_year = static_cast<int>(ymd.year()) - 1900;
    out.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
    out.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
    out.tm_hour = static_cast<int>(time.hours().count());
    out.tm_min = static_cast<int>(time.minutes().count());
    out.tm_sec = static_cast<int>(time.seconds().count());
    out.tm_wday = static_cast<int>(weekday(day).c_encoding());
    out.tm_yday = static_cast<int>((day - sys_days{ymd.year() / January / 1}).count());
    return out;
}

}  // namespace

std::optional<Local> local(std::int64_t epoch) {
    // Before 1970 the offset in force early in January 1970 stands for the zone (its daylight
    // rules unknown); not the first day itself, whose local reading west of UTC is in 1969.
    constexpr std::int64_t kProbe = 2 * 86400;
    const auto t = static_cast<std::time_t>(epoch < kProbe ? kProbe : epoch);
    std::tm fields{};
    if (::localtime_s(&fields, &t) != 0) return std::nullopt;
    // No tm_gmtoff here: the offset is the local reading taken as UTC, minus the instant.
    std::tm copy = fields;
    const std::time_t as_utc = ::_mkgmtime(&copy);
    if (as_utc == static_cast<std::time_t>(-1)) return std::nullopt;
    Local out;
    out.utc_offset_secs = static_cast<long>(as_utc - t);
    if (epoch >= kProbe) {
        out.fields = fields;
    } else {
        out.fields = civil_fields(epoch + out.utc_offset_secs);
        out.fields.tm_isdst = fields.tm_isdst;
    }
    return out;
}

std::optional<std::tm> utc(std::int64_t epoch) { return civil_fields(epoch); }

}  // namespace platform::local_time
