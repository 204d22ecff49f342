#pragma once
// Which agent the running session is, for the live commands whose id may be left out.
#include <optional>
#include <string>

namespace live::session {

// The perch of this Claude Code session (by ZIB_SESSION_ID, else by the Claude Code process
// above), when it passes the agent-id rule; nothing otherwise.
std::optional<std::string> current_self_id();

// The id given on the command line, else current_self_id(). Nothing (after a message on
// standard error) when neither gives a valid id.
std::optional<std::string> resolve_self_id(const std::optional<std::string>& given,
                                           const char* command);

}  // namespace live::session
