#include "hooks/idle.hpp"

#include <fmt/format.h>

#include <exception>
#include <string>

#include "base/id_validate.hpp"
#include "base/utf8.hpp"
#include "hooks/payload.hpp"
#include "live/session.hpp"
#include "platform/env.hpp"
#include "platform/env_names.hpp"
#include "platform/file_io.hpp"
#include "state/perch.hpp"
#include "state/perch_record.hpp"
#include "state/zibery.hpp"

namespace hooks::idle {

namespace fs = std::filesystem;

void write_more_done_sentinel(std::string_view self_id) {
    // The summariser's own claude run sets it: its hooks must never mark the Self idle.
    if (platform::env::get(platform::env_name::ZIB_ECHO_COMMUNE)) return;
    if (!base::id_validate::validate_agent_id(self_id)) return;
    const auto record = state::perch_record::read_info(state::perch::files(self_id).info());
    if (!record) return;
    if (record->state != state::perch_record::PerchState::Live) return;
    if (record->session_id.empty()) return;
    const std::string psyche = state::zibery::psyche_id(self_id);
    if (!base::id_validate::validate_agent_id(psyche)) return;
    if (!state::perch::is_served(psyche)) return;
    // Emptied in place, never replaced: the cadence counts from the file's creation. Never
    // through a link either: a link planted there would have a file elsewhere emptied.
    (void)platform::file_io::empty_file(state::perch::files(psyche).more_done());
}

int run() {
    try {
        const auto payload = payload::Payload::parse(platform::file_io::read_stdin().value_or(""));
        // A psyche going idle is not its Self going idle.
        if (live::session::is_psyche_agent(payload.texts({"agent_type"})[0])) return 0;
        const auto session = payload::session_ref(payload);
        if (session.refused) fmt::print(stderr, "[zib] payload {}; ignored\n", *session.refused);
        if (const auto perch = payload::session_perch(session)) write_more_done_sentinel(*perch);
    } catch (const std::exception& e) {
        fmt::print(stderr, "[zib] {}\n", base::utf8::printable(e.what()));
    }
    return 0;
}

}  // namespace hooks::idle
