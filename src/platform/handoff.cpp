#include "platform/handoff.hpp"

#include <system_error>

#include "platform/env.hpp"
#include "platform/this_process.hpp"

namespace platform::handoff {

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool is_same_file(const fs::path& a, const fs::path& b) {
    if (a == b) return true;
    std::error_code ec;
    const fs::path ca = fs::canonical(a, ec);
    if (ec) return false;
    const fs::path cb = fs::canonical(b, ec);
    if (ec) return false;
    return ca == cb;
}

bool env_key_eq_on(std::string_view a, std::string_view b, platform::Platform platform) {
    if (platform != platform::Platform::Windows) return a == b;
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

std::vector<std::pair<std::string, std::string>> environment_with(
    const std::vector<std::pair<std::string, std::string>>& env_add) {
    auto env = platform::env::snapshot();
    for (const auto& [name, value] : env_add) {
        std::erase_if(env, [&](const auto& entry) { return env_key_eq(entry.first, name); });
        env.emplace_back(name, value);
    }
    return env;
}

bool env_key_eq(std::string_view a, std::string_view b) {
    return env_key_eq_on(a, b, platform::this_platform());
}

}  // namespace platform::handoff
