#pragma once
// A plugin version as installed folders and the change log name it: "major.minor.patch".
#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

namespace base::version {

struct Version {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;
    auto operator<=>(const Version&) const = default;
};

// Three "."-separated unsigned 32-bit decimal numbers (leading zeros allowed); nothing else.
std::optional<Version> parse_version(std::string_view text);

}  // namespace base::version
