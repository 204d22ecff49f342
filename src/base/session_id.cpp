/*
 * Checks and makes session ids. is_session_id tests only byte positions and hex digits, and
 * new_session_id formats two random 64-bit values into the 8-4-4-4-12 form.
 */
#include "base/session_id.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <random>

namespace base::session_id {

bool is_session_id(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

std::string new_session_id() {
    std::random_device rd;
    // The seed comes from two random_device draws. `a` fills the first three groups, with bits
    // 12..15 unused and the digit 4 fixed. `b` fills the last two, and OR-ing 0x8000 makes the
    // fourth group start with 8, 9, a or b.
    std::mt19937_64 gen((static_cast<std::uint64_t>(rd()) << 32) ^ rd());
    const std::uint64_t a = gen(), b = gen();
    // Version 4, variant 1.
    return fmt::format("{:08x}-{:04x}-4{:03x}-{:04x}-{:012x}", a >> 32, (a >> 16) & 0xffff,
                       a & 0xfff, ((b >> 48) & 0x3fff) | 0x8000, b & 0xffffffffffffull);
}

}  // namespace base::session_id
