#include "live/session.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "common/env.hpp"
#include "common/hook_output.hpp"
#include "common/id_validate.hpp"

namespace live::session {

std::optional<std::string> current_self_id() {
    std::optional<std::string> id;
    if (const auto session = common::env::get("ZIB_SESSION_ID"))
        id = common::hook_output::find_perch_by_session(*session);
    if (!id) id = common::hook_output::find_perch_by_parent_pid();
    if (id && !common::id_validate::validate_agent_id(*id)) return std::nullopt;
    return id;
}

std::optional<std::string> resolve_self_id(const std::optional<std::string>& given,
                                           const char* command) {
    if (given) {
        if (!common::id_validate::ids_valid_or_report({*given})) return std::nullopt;
        return given;
    }
    if (auto id = current_self_id()) return id;
    std::fflush(stdout);
    fmt::print(stderr, "{}: no agent id given and no perch belongs to this session\n", command);
    return std::nullopt;
}

}  // namespace live::session
