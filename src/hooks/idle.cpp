#include "hooks/idle.hpp"

#include <fmt/format.h>

#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <system_error>

#include "base/id_validate.hpp"
#include "base/utf8.hpp"
#include "hooks/delivery.hpp"
#include "live/wrapper/claude.hpp"
#include "platform/env.hpp"
#include "platform/env_names.hpp"
#include "state/perch_record.hpp"
#include "state/zibery.hpp"

namespace hooks::idle {

namespace fs = std::filesystem;

void write_more_done_sentinel(std::string_view self_id) {
    // The summariser's own claude run sets it: its hooks must never mark the Self idle.
    if (platform::env::get(platform::env_name::ZIB_ECHO_COMMUNE)) return;
    if (!base::id_validate::validate_agent_id(self_id)) return;
    const auto record = state::perch_record::read_info(state::zibery::info_file(self_id));
    if (!record) return;
    if (record->state != state::perch_record::PerchState::Live) return;
    if (record->session_id.empty()) return;
    const std::string psyche = state::zibery::psyche_id(self_id);
    if (!base::id_validate::validate_agent_id(psyche)) return;
    std::error_code ec;
    if (!fs::exists(state::zibery::ready_file(psyche), ec)) return;
    // Truncate in place, never replace: the cadence counts from the file's creation.
    std::ofstream marker(state::zibery::perch_dir(psyche) / ".more-done",
                         std::ios::binary | std::ios::trunc);
}

int run() {
    try {
        const std::string text{std::istreambuf_iterator<char>(std::cin),
                               std::istreambuf_iterator<char>()};
        const auto payload = hooks::delivery::read_payload(text);
        // A psyche going idle is not its Self going idle.
        if (live::wrapper::claude::is_psyche_agent(payload.agent_type)) return 0;
        if (payload.refused) fmt::print(stderr, "[zib] {}\n", *payload.refused);
        if (const auto perch = hooks::delivery::find_session_perch(payload))
            write_more_done_sentinel(*perch);
    } catch (const std::exception& e) {
        fmt::print(stderr, "[zib] {}\n", base::utf8::printable(e.what()));
    }
    return 0;
}

}  // namespace hooks::idle
