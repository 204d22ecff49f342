#include "hooks/session_end.hpp"

#include <fmt/format.h>

#include <exception>

#include "base/utf8.hpp"
#include "hooks/payload.hpp"
#include "live/session.hpp"
#include "platform/file_io.hpp"

namespace hooks::session_end {

std::optional<std::string> ended_session(std::string_view text) {
    const auto payload = payload::Payload::parse(text);
    const auto keys = payload.texts({"reason", "agent_type"});
    // The process goes on with another session, which its start hands the perch to.
    if (keys[0] == "clear" || keys[0] == "resume") return std::nullopt;
    if (live::session::is_psyche_agent(keys[1])) return std::nullopt;
    // A subagent's payload names its parent's session, which has not ended.
    if (payload.has("agent_id")) return std::nullopt;
    auto session = payload::session_ref(payload);
    if (session.refused)
        fmt::print(stderr, "[zib] session end: payload {}; ignored\n", *session.refused);
    return std::move(session.id);
}

int run(const std::function<void(const std::string& session_id)>& clean_up) {
    try {
        if (const auto session = ended_session(platform::file_io::read_stdin().value_or("")))
            clean_up(*session);
    } catch (const std::exception& e) {
        fmt::print(stderr, "[zib] session end: {}\n", base::utf8::printable(e.what()));
    }
    return 0;
}

}  // namespace hooks::session_end
