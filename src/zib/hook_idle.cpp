/*
 * Reads a hook payload from standard input, finds the perch of the session it names, and marks
 * that Self's psyche as having more work done. The marker is a ".more-done" file in the
 * "<id>-psyche" perch folder. It is written only for a Live Self with a session id whose psyche
 * perch has its ready file. Errors are printed to stderr, and the hook still exits with 0.
 */
#include "zib/hook_idle.hpp"

#include <fmt/format.h>

#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <system_error>

#include "common/env.hpp"
#include "common/id_validate.hpp"
#include "common/types.hpp"
#include "common/utf8.hpp"
#include "common/zibery.hpp"
#include "zib/hook_delivery.hpp"

namespace zib::hook_idle {

namespace fs = std::filesystem;

void write_more_done_sentinel(std::string_view self_id) {
    // The summariser's own claude run sets it: its hooks must never mark the Self idle.
    if (common::env::get("ZIB_ECHO_COMMUNE")) return;
    if (!common::id_validate::validate_agent_id(self_id)) return;
    const auto record = common::types::read_info(common::zibery::info_file(self_id));
    if (!record) return;
    if (record->state != common::types::PerchState::Live) return;
    if (record->session_id.empty()) return;
    // The suffix makes a new id, so it must pass validation on its own before it names a folder.
    const std::string psyche = std::string(self_id) + "-psyche";
    if (!common::id_validate::validate_agent_id(psyche)) return;
    std::error_code ec;
    // An error from exists counts as "not ready", so no marker is written for a psyche that cannot
    // be checked.
    if (!fs::exists(common::zibery::ready_file(psyche), ec)) return;
    // Truncate in place, never replace: the cadence counts from the file's creation.
    std::ofstream marker(common::zibery::perch_dir(psyche) / ".more-done",
                         std::ios::binary | std::ios::trunc);
}

int run() {
    try {
        const std::string text{std::istreambuf_iterator<char>(std::cin),
                               std::istreambuf_iterator<char>()};
        const auto payload = hook_delivery::read_payload(text);
        // A refusal is only reported; the payload is still used to look for the session's perch.
        if (payload.refused) fmt::print(stderr, "[zib] {}\n", *payload.refused);
        if (const auto perch = hook_delivery::find_session_perch(payload))
            write_more_done_sentinel(*perch);
    } catch (const std::exception& e) {
        fmt::print(stderr, "[zib] {}\n", common::utf8::printable(e.what()));
    }
    // Always 0, even after an exception, so a failure here never fails the hook that called it.
    return 0;
}

}  // namespace zib::hook_idle
