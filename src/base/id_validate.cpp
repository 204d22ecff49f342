#include "base/id_validate.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace base::id_validate {

std::string InvalidAgentId::message() const {
    return fmt::format("invalid agent_id '{}': must match [A-Za-z0-9_-]{{1,64}}", id);
}

std::expected<void, InvalidAgentId> validate_agent_id(std::string_view id) {
    const auto refuse = [&] { return std::unexpected(InvalidAgentId{std::string(id)}); };
    if (id.empty() || id.size() > 64) return refuse();
    for (const char c : id) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return refuse();
    }
    return {};
}

bool ids_valid_or_report(std::initializer_list<std::optional<std::string_view>> ids) {
    for (const auto& id : ids) {
        if (!id) continue;
        if (auto valid = validate_agent_id(*id); !valid) {
            std::fprintf(stderr, "%s\n", valid.error().message().c_str());
            return false;
        }
    }
    return true;
}

}  // namespace base::id_validate
