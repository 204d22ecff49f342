/*
 * Decides whether two paths name one file: plain equality first, then their canonical forms, where
 * any resolution error counts as no.
 */
#include "platform/handoff.hpp"

#include <system_error>

namespace platform::handoff {

bool is_same_file(const fs::path& a, const fs::path& b) {
    if (a == b) return true;
    std::error_code ec;
    const fs::path ca = fs::canonical(a, ec);
    if (ec) return false;
    const fs::path cb = fs::canonical(b, ec);
    if (ec) return false;
    return ca == cb;
}

}  // namespace platform::handoff
