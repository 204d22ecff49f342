/*
 * Reads environment variables under one rule: a missing, non-UTF-8 or (by default) empty value
 * counts as unset. unset_reason tests the same three cases in the same order as get, so its text
 * matches why get returned nothing. snapshot copies the raw environ array.
 */
#include "common/env.hpp"

#include <cstdlib>
#include <cstring>

#include "common/utf8.hpp"

extern char** environ;

namespace common::env {

std::optional<std::string> get(const char* name, Empty empty) {
    const char* raw = std::getenv(name);
    if (raw == nullptr) return std::nullopt;
    std::string value{raw};
    if (!utf8::valid(value)) return std::nullopt;
    if (value.empty() && empty == Empty::Unset) return std::nullopt;
    return value;
}

std::string unset_reason(const char* name) {
    const char* raw = std::getenv(name);
    if (raw == nullptr) return "environment variable not found";
    if (!utf8::valid(raw)) return "environment variable was not valid unicode";
    return "environment variable is empty";
}

bool present(const char* name) { return std::getenv(name) != nullptr; }

std::vector<std::pair<std::string, std::string>> snapshot() {
    std::vector<std::pair<std::string, std::string>> out;
    // A null environ pointer yields an empty list.
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const char* eq = std::strchr(*e, '=');
        // Entries without '=' are skipped; the value is everything after the first '=', so "A=b=c"
        // gives ("A", "b=c").
        if (eq == nullptr) continue;
        out.emplace_back(std::string(*e, static_cast<std::size_t>(eq - *e)), std::string(eq + 1));
    }
    return out;
}

}  // namespace common::env
