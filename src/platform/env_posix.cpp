/*
 * Reads the POSIX process environment as raw bytes, keeping values that are not UTF-8 as they are
 * and flagging them through valid.
 */
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "base/utf8.hpp"
#include "platform/env.hpp"

namespace platform::env {

std::optional<RawValue> lookup(const char* name) {
    const char* raw = std::getenv(name);
    if (raw == nullptr) return std::nullopt;
    RawValue value{raw};
    value.valid = base::utf8::valid(value.text);
    return value;
}

std::vector<std::pair<std::string, std::string>> snapshot() {
    std::vector<std::pair<std::string, std::string>> out;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const char* eq = std::strchr(*e, '=');
        // An entry is split at its first '=', so "A=b=c" gives name A and value "b=c"; an entry
        // with no '=' is skipped.
        if (eq == nullptr) continue;
        out.emplace_back(std::string(*e, static_cast<std::size_t>(eq - *e)), std::string(eq + 1));
    }
    return out;
}

}  // namespace platform::env
