#pragma once
// The agent-id rule: what may name a perch folder or any other file built from an id.
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace base::id_validate {

// A refused id, kept exactly as it was given.
struct InvalidAgentId {
    std::string id;

    // "invalid agent_id '<id>': must match [A-Za-z0-9_-]{1,64}"
    std::string message() const;
    bool operator==(const InvalidAgentId&) const = default;
};

// Success when `id` is 1 to 64 bytes of ASCII letters, digits, "-" and "_"; else the refusal.
std::expected<void, InvalidAgentId> validate_agent_id(std::string_view id);

// For command handlers: true when every present id is valid; otherwise writes the first
// refusal to standard error and returns false.
bool ids_valid_or_report(std::initializer_list<std::optional<std::string_view>> ids);

}  // namespace base::id_validate
