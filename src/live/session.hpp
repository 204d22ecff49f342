#pragma once
// Which agent the running session is, for the live commands whose id may be left out.
#include <optional>
#include <string>
#include <string_view>

namespace live::session {

// Name of the agent every psyche run runs as: its hook payloads carry it as agent_type.
inline constexpr char PSYCHE_AGENT_NAME[] = "zib-psyche";
// True when a hook payload's agent_type says the session is a psyche's: the hooks leave it
// alone (no perch of the Self's is looked up, drained, patched or cleaned up for it).
inline bool is_psyche_agent(const std::optional<std::string>& agent_type) {
    return agent_type == std::string_view(PSYCHE_AGENT_NAME);
}

// The perch of this Claude Code session (by ZIB_SESSION_ID, else by the Claude Code process
// above), when it passes the agent-id rule; nothing otherwise.
std::optional<std::string> current_self_id();

// The id given on the command line, else current_self_id(). Nothing (after a message on
// standard error) when neither gives a valid id.
std::optional<std::string> resolve_self_id(const std::optional<std::string>& given,
                                           const char* command);

}  // namespace live::session
