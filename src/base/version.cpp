/*
 * Parses exactly three dot-separated decimal fields into a Version and refuses anything else.
 */
#include "base/version.hpp"

#include <cstddef>

namespace base::version {

std::optional<Version> parse_version(std::string_view text) {
    std::uint32_t parts[3] = {0, 0, 0};
    std::size_t start = 0;
    for (int i = 0; i < 3; ++i) {
        const std::size_t dot = text.find('.', start);
        const bool last = i == 2;
        if (last != (dot == std::string_view::npos)) return std::nullopt;
        const std::string_view part =
            text.substr(start, last ? std::string_view::npos : dot - start);
        if (part.empty()) return std::nullopt;
        std::uint64_t value = 0;
        for (const char c : part) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
            // Checked after each digit, so value stays at most 4294967295 before the next multiply
            // and cannot overflow 64 bits. "4294967296" fails.
            if (value > 0xFFFFFFFFull) return std::nullopt;
        }
        parts[i] = static_cast<std::uint32_t>(value);
        start = dot + 1;
    }
    return Version{parts[0], parts[1], parts[2]};
}

}  // namespace base::version
