/*
 * Finds a knob's milliseconds in ZIB_TEST_TIMING's comma-separated name=value pairs, falling back
 * to the standard value when there are none. name gives each knob's spelling, parse scans the text
 * for it, and value reads the variable anew on each call and hands it to parse.
 */
#include "platform/test_timing.hpp"

#include <charconv>
#include <cstdint>

#include "platform/env.hpp"
#include "platform/env_names.hpp"

namespace platform::test_timing {

std::string_view name(Knob knob) {
    switch (knob) {
        case Knob::TouchRespawn:
            return "touch-respawn";
        case Knob::RetryFirst:
            return "retry-first";
        case Knob::SpoolLockWait:
            return "spool-lock-wait";
        case Knob::OrphanGrace:
            return "orphan-grace";
        case Knob::WriteLimit:
            return "write-limit";
        case Knob::AnswerWait:
            return "answer-wait";
    }
    return "";
}

std::optional<std::chrono::milliseconds> parse(std::string_view text, Knob knob) {
    const std::string_view wanted = name(knob);
    std::optional<std::chrono::milliseconds> found;
    while (!text.empty()) {
        const auto comma = text.find(',');
        const std::string_view pair = text.substr(0, comma);
        // The last piece has no comma, so text becomes empty and the loop ends after it.
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        const auto equals = pair.find('=');
        // Pieces without '=' or for another knob are skipped; the whole key is compared, so a name
        // that only begins with the wanted one does not match.
        if (equals == std::string_view::npos || pair.substr(0, equals) != wanted) continue;
        const std::string_view digits = pair.substr(equals + 1);
        // A whole day at the most: no shortened pause needs more, and no sum of them overflows.
        std::uint32_t ms = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), ms);
        // Empty digits, a sign, trailing characters or more than a day are skipped and leave any
        // earlier value in place: "retry-first=50,retry-first=x" still gives 50.
        if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size() ||
            ms > 86'400'000)
            continue;
        // A later valid pair overwrites an earlier one, so the last valid mention wins.
        found = std::chrono::milliseconds(ms);
    }
    return found;
}

std::chrono::milliseconds value(Knob knob, std::chrono::milliseconds standard) {
    const auto text = platform::env::get(platform::env_name::ZIB_TEST_TIMING);
    if (!text) return standard;
    // A variable that is set but does not name this knob validly also gives the standard value.
    return parse(*text, knob).value_or(standard);
}

}  // namespace platform::test_timing
