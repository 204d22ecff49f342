#include "base/id_validate.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace base::id_validate {

std::string InvalidAgentId::message() const {
    if (max_bytes == MAX_AGENT_ID_BYTES)
        return fmt::format("invalid agent_id '{}': must match [A-Za-z0-9_-]{{1,{}}}", id,
                           max_bytes);
    return fmt::format(
        "invalid agent_id '{}': must match [A-Za-z0-9_-]{{1,{}}} (a live agent's id leaves room "
        "for its psyche's \"{}\")",
        id, max_bytes, PSYCHE_SUFFIX);
}

namespace {

std::expected<void, InvalidAgentId> validate_up_to(std::string_view id, std::size_t max_bytes) {
    const auto refuse = [&] { return std::unexpected(InvalidAgentId{std::string(id), max_bytes}); };
    if (id.empty() || id.size() > max_bytes) return refuse();
    for (const char c : id) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return refuse();
    }
    return {};
}

bool report(const std::expected<void, InvalidAgentId>& valid, const char* tag = nullptr) {
    if (valid) return true;
    if (tag)
        std::fprintf(stderr, "%s-INVALID: %s\n", tag, valid.error().message().c_str());
    else
        std::fprintf(stderr, "%s\n", valid.error().message().c_str());
    return false;
}

}  // namespace

std::expected<void, InvalidAgentId> validate_agent_id(std::string_view id) {
    return validate_up_to(id, MAX_AGENT_ID_BYTES);
}

std::expected<void, InvalidAgentId> validate_live_agent_id(std::string_view id) {
    return validate_up_to(id, MAX_LIVE_AGENT_ID_BYTES);
}

bool ids_valid_or_report(std::initializer_list<std::optional<std::string_view>> ids,
                         const char* tag) {
    for (const auto& id : ids)
        if (id && !report(validate_agent_id(*id), tag)) return false;
    return true;
}

bool live_id_valid_or_report(std::string_view id) { return report(validate_live_agent_id(id)); }

}  // namespace base::id_validate
