#pragma once
// The agent-id rule: what may name a perch folder or any other file built from an id.
#include <cstddef>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace base::id_validate {

// The longest id of any perch, and of a live agent: a live agent's psyche is its own perch,
// named by the agent's id followed by PSYCHE_SUFFIX, so the agent's id must leave room for it.
inline constexpr std::size_t MAX_AGENT_ID_BYTES = 64;
inline constexpr std::string_view PSYCHE_SUFFIX = "-psyche";
inline constexpr std::size_t MAX_LIVE_AGENT_ID_BYTES = MAX_AGENT_ID_BYTES - PSYCHE_SUFFIX.size();

// A refused id, kept exactly as it was given, and the longest id the rule allowed.
struct InvalidAgentId {
    std::string id;
    std::size_t max_bytes = MAX_AGENT_ID_BYTES;
    // Refused only for naming a Windows device (see is_windows_device_name).
    bool device = false;

    // "invalid agent_id '<id>': must match [A-Za-z0-9_-]{1,64}"; for a live agent's id
    // "…{1,57} (a live agent's id leaves room for its psyche's "-psyche")"; for a device name
    // "invalid agent_id '<id>': <id> is a reserved device name on Windows".
    std::string message() const;
    bool operator==(const InvalidAgentId&) const = default;
};

// True when Windows takes a file of this name for a device wherever it lies: CON, PRN, AUX, NUL,
// COM0 to COM9 and LPT0 to LPT9 (also with a superscript 1, 2 or 3 for the digit), in any case,
// alone or before an extension ("nul.txt").
bool is_windows_device_name(std::string_view name);

// Success when `id` is 1 to 64 bytes of ASCII letters, digits, "-" and "_", and, in the Windows
// build, no device name (its perch folder could never be made); else the refusal.
std::expected<void, InvalidAgentId> validate_agent_id(std::string_view id);

// The same rule for the id of a live agent (a Self with a psyche): at most 57 bytes, so that
// its psyche's id is a valid id too.
std::expected<void, InvalidAgentId> validate_live_agent_id(std::string_view id);

// For command handlers: true when every present id is valid; otherwise writes the first
// refusal to standard error, after "<tag>-INVALID: " when a tag is given, and returns false.
bool ids_valid_or_report(std::initializer_list<std::optional<std::string_view>> ids,
                         const char* tag = nullptr);
// The same for the id of a live agent.
bool live_id_valid_or_report(std::string_view id);

}  // namespace base::id_validate
