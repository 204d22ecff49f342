/*
 * Turns the time text given to `new-alarm` into Unix seconds. parse_time_spec reads the clock once
 * and sends a "+"-led spec to parse_relative_spec, whose seconds it adds to now; any other spec
 * goes to parse_absolute_spec. It then refuses an instant the local calendar cannot format. Sums
 * and products of user amounts are overflow-checked and reported as "out of range" instead of
 * wrapping. A naive local time is resolved by probing the zone's offsets around its wall-clock
 * reading.
 */
#include "cmd/new_alarm_time.hpp"

#include <fmt/format.h>

#include <ctime>
#include <optional>

#include "base/time.hpp"
#include "platform/local_time.hpp"

namespace cmd::new_alarm {

namespace {

// Shared by both "unrecognized" errors of the relative grammar.
constexpr std::string_view kRelativeHint = "expected +Nm, +Nh, or +NhMm";

// An optional sign then one or more ASCII digits, nothing else; none on overflow.
std::optional<std::int64_t> parse_i64(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    // A bare sign or empty text is not a number, so "+m" and "+h30m" fail here.
    if (s.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        // Accumulate towards the sign so that the 64-bit minimum parses too.
        const std::int64_t digit = negative ? -(c - '0') : (c - '0');
        // Multiply then add, each checked: "9223372036854775808" fails only on the final add.
        if (__builtin_mul_overflow(value, 10, &value) ||
            __builtin_add_overflow(value, digit, &value))
            return std::nullopt;
    }
    return value;
}

std::string out_of_range(std::string_view text) {
    return fmt::format("time spec out of range in '{}'", text);
}
}  // namespace

std::expected<std::int64_t, std::string> parse_time_spec(std::string_view spec) {
    const std::int64_t now = base::time::now_epoch_secs_or_stop();
    std::int64_t epoch = 0;
    if (spec.starts_with('+')) {
        // Only the leading "+" is dropped, so "+-5m" reaches parse_i64 as "-5" and yields an epoch
        // five minutes in the past.
        const auto secs = parse_relative_spec(spec.substr(1));
        if (!secs) return secs;
        if (__builtin_add_overflow(now, *secs, &epoch)) return std::unexpected(out_of_range(spec));
    } else {
        const auto abs = parse_absolute_spec(spec);
        if (!abs) return abs;
        epoch = *abs;
    }
    // An instant the local calendar cannot show could never be shown as a due time.
    if (!platform::local_time::format_local_iso_offset(epoch))
        return std::unexpected(out_of_range(spec));
    return epoch;
}

std::expected<std::int64_t, std::string> parse_relative_spec(std::string_view rest) {
    std::int64_t hours = 0;
    std::int64_t minutes = 0;
    // The first 'h' splits hours from minutes: "1h30m" gives hours "1" and remainder "30m"; "2h"
    // leaves an empty remainder and zero minutes.
    if (const auto h = rest.find('h'); h != std::string_view::npos) {
        const auto n = parse_i64(rest.substr(0, h));
        if (!n) return std::unexpected(fmt::format("invalid hours in '{}'", rest));
        hours = *n;
        const std::string_view remainder = rest.substr(h + 1);
        if (!remainder.empty()) {
            // "1h30" has minutes without their unit and is refused.
            if (!remainder.ends_with('m'))
                return std::unexpected(
                    fmt::format("unrecognized time spec '{}': {}", rest, kRelativeHint));
            const auto m = parse_i64(remainder.substr(0, remainder.size() - 1));
            if (!m) return std::unexpected(fmt::format("invalid minutes in '{}'", rest));
            minutes = *m;
        }
    } else {
        if (!rest.ends_with('m'))
            return std::unexpected(
                fmt::format("unrecognized time spec '+{}': {}", rest, kRelativeHint));
        const auto m = parse_i64(rest.substr(0, rest.size() - 1));
        if (!m) return std::unexpected(fmt::format("invalid minutes in '{}'", rest));
        minutes = *m;
    }
    // For "1h30m": 3600 + 1800 = 5400 seconds.
    std::int64_t hour_secs = 0, minute_secs = 0, total = 0;
    if (__builtin_mul_overflow(hours, 3600, &hour_secs) ||
        __builtin_mul_overflow(minutes, 60, &minute_secs) ||
        __builtin_add_overflow(hour_secs, minute_secs, &total))
        return std::unexpected(out_of_range(rest));
    return total;
}

std::expected<std::int64_t, std::string> parse_absolute_spec(std::string_view spec) {
    const std::string text(spec);
    // A time with an offset is tried first; only text it rejects is tested against the naive
    // shape.
    if (const auto t = base::time::parse_rfc3339(text)) return *t;

    const auto unrecognized = [&] {
        return std::unexpected(fmt::format(
            "unrecognized time spec '{}': expected ISO-8601 (2026-03-29T15:30:00) or relative "
            "(+30m, +2h, +1h30m)",
            spec));
    };
    // Exactly YYYY-MM-DDTHH:MM:SS, nothing before or after.
    static constexpr std::string_view shape = "dddd-dd-ddTdd:dd:dd";
    if (text.size() != shape.size()) return unrecognized();
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const bool ok = shape[i] == 'd' ? (text[i] >= '0' && text[i] <= '9') : text[i] == shape[i];
        if (!ok) return unrecognized();
    }
    const auto num = [&](std::size_t pos, std::size_t len) {
        int v = 0;
        // At most four digits, so the int cannot overflow.
        for (std::size_t i = pos; i < pos + len; ++i) v = v * 10 + (text[i] - '0');
        return v;
    };
    const int year = num(0, 4), month = num(5, 2), day = num(8, 2);
    const int hour = num(11, 2), minute = num(14, 2), second = num(17, 2);
    // A leap second (second 60) is refused, as is 24:00.
    if (!base::time::valid_date(year, month, day) || hour > 23 || minute > 59 || second > 59)
        return unrecognized();

    // The wall-clock reading taken as if it were UTC; the instant is that minus the zone's
    // offset. Try every offset in force within two days of it and keep the candidates that
    // read back as the same wall-clock time: none means a gap, two an overlap.
    const std::time_t naive =
        static_cast<std::time_t>(base::time::utc_seconds(year, month, day, hour, minute, second));
    std::optional<std::time_t> found;
    bool ambiguous = false;
    // Each probe picks up the offset in force up to two days either side, catching both offsets
    // around a nearby transition.
    for (const std::time_t delta : {-172800L, -86400L, 0L, 86400L, 172800L}) {
        const std::time_t probe = naive + delta;
        const auto at = platform::local_time::local(probe);
        if (!at) continue;
        // With offset +3600, a naive 12:00 gives the 11:00 UTC instant.
        const std::time_t candidate = naive - at->utc_offset_secs;
        const auto local_back = platform::local_time::local(candidate);
        if (!local_back) continue;
        const std::tm& back = local_back->fields;
        if (back.tm_year != year - 1900 || back.tm_mon != month - 1 || back.tm_mday != day ||
            back.tm_hour != hour || back.tm_min != minute || back.tm_sec != second)
            continue;
        // Several probes often yield the same candidate; only a different one marks an overlap,
        // such as 01:30 on a fall-back night.
        if (found && *found != candidate) ambiguous = true;
        found = candidate;
    }
    // A gap (no candidate, e.g. 02:30 on a spring-forward day) and an overlap share this one
    // message.
    if (!found || ambiguous)
        return std::unexpected(fmt::format("ambiguous local datetime '{}'", spec));
    return static_cast<std::int64_t>(*found);
}

}  // namespace cmd::new_alarm
