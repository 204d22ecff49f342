/*
 * Finds which agent the running session is: the perch found by ZIB_SESSION_ID, else the perch of
 * the parent process. The result is kept only if it passes the agent-id check. resolve_self_id
 * puts a command-line id ahead of that lookup and reports any failure.
 */
#include "live/session.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "base/id_validate.hpp"
#include "platform/env.hpp"
#include "platform/env_names.hpp"
#include "state/session_lookup.hpp"

namespace live::session {

std::optional<std::string> current_self_id() {
    std::optional<std::string> id;
    if (const auto session = platform::env::get(platform::env_name::ZIB_SESSION_ID))
        id = state::session_lookup::find_perch_by_session(*session);
    // A session id that finds no perch still falls back to the parent-process lookup.
    if (!id) id = state::session_lookup::find_perch_by_parent_pid();
    if (id && !base::id_validate::validate_agent_id(*id)) return std::nullopt;
    return id;
}

std::optional<std::string> resolve_self_id(const std::optional<std::string>& given,
                                           const char* command) {
    if (given) {
        // A given id that fails the live-id check is reported and ends the lookup; the session is
        // not consulted instead.
        if (!base::id_validate::live_id_valid_or_report(*given)) return std::nullopt;
        return given;
    }
    if (auto id = current_self_id()) {
        if (!base::id_validate::live_id_valid_or_report(*id)) return std::nullopt;
        return id;
    }
    // stdout is flushed first so that earlier output comes before this message when both streams
    // share a terminal.
    std::fflush(stdout);
    fmt::print(stderr, "{}: no agent id given and no perch belongs to this session\n", command);
    return std::nullopt;
}

}  // namespace live::session
