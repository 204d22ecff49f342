#include "platform/env.hpp"

namespace platform::env {

std::optional<std::string> get(const char* name, Empty empty) {
    auto raw = lookup(name);
    if (!raw || !raw->valid) return std::nullopt;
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

}  // namespace platform::env
