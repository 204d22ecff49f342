/*
 * Puts the rules for when a variable counts as set on top of the platform's lookup. It also builds
 * child environments by removal and replacement, with names matched by the platform's rules.
 */
#include "platform/env.hpp"

#include "base/ascii.hpp"

namespace platform::env {

std::optional<std::string> get(const char* name, Empty empty) {
    auto raw = lookup(name);
    if (!raw || !raw->valid) return std::nullopt;
    // An empty value counts as set only when the caller passes Empty::Set.
    if (raw->text.empty() && empty == Empty::Unset) return std::nullopt;
    return std::move(raw->text);
}

std::string unset_reason(const char* name) {
    const auto raw = lookup(name);
    if (!raw) return "environment variable not found";
    if (!raw->valid) return "environment variable was not valid unicode";
    return "environment variable is empty";
}

bool present(const char* name) { return lookup(name).has_value(); }

bool names_equal(std::string_view a, std::string_view b, Platform platform) {
    return platform == Platform::Windows ? base::ascii::equal_ignoring_case(a, b) : a == b;
}

Pairs edited(Pairs base, const std::vector<std::string>& remove, const Pairs& set,
             Platform platform) {
    // Removal runs before any pair of set is added, so a name both removed and set ends up set.
    std::erase_if(base, [&](const auto& entry) {
        for (const auto& name : remove)
            if (names_equal(entry.first, name, platform)) return true;
        return false;
    });
    for (const auto& [name, value] : set) {
        // Every matching entry goes, including one added by an earlier pair of the same name, so
        // the last pair wins and lands at the end: on Windows, base [(Path,a),(X,1)] with set
        // [(PATH,b)] gives [(X,1),(PATH,b)].
        std::erase_if(base,
                      [&](const auto& entry) { return names_equal(entry.first, name, platform); });
        base.emplace_back(name, value);
    }
    return base;
}

}  // namespace platform::env
