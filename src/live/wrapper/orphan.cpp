// Orphan detection's pieces: is the Self alive, and the summariser run of the orphan road.
#include "live/wrapper/orphan.hpp"

#include <fmt/format.h>

#include <vector>

#include "platform/file_io.hpp"
#include "platform/spawn.hpp"
#include "state/perch.hpp"
#include "state/perch_record.hpp"
#include "state/zibery.hpp"

namespace live::wrapper {

namespace fs = std::filesystem;

namespace orphan {

bool self_alive(std::string_view self_id) {
    const auto files = state::perch::files(self_id);
    std::error_code ec;
    if (!fs::exists(files.ready(), ec)) return false;
    // Not the online rule: the question is whether the Self's session lives. What cannot be
    // told keeps the Self alive: signing off a live agent by mistake ends it.
    const auto record = state::perch_record::read_info(files.info());
    return !record ||
           state::perch::session_lives(*record, platform::file_io::mtime_epoch(files.info()));
}

bool classify_orphan_return(bool still_gone) { return still_gone; }

OrphanFireArgs build_orphan_fire_args(std::string_view uuid, std::string_view self_id,
                                      std::string_view psyche_id) {
    return {"_echo-commune",       "--force", "--", std::string(uuid), std::string(self_id),
            std::string(psyche_id)};
}

std::optional<std::string> read_self_session_uuid_from_info(std::string_view self_id) {
    const auto record = state::perch_record::read_info(state::perch::files(self_id).info());
    if (!record || record->session_id.empty()) return std::nullopt;
    return record->session_id;
}

DispatchOutcome dispatch_orphan_fire(const fs::path& exe, const OrphanFireArgs& args) {
    const std::vector<std::string> argv(args.begin(), args.end());
    auto out = platform::spawn::spawn_capture_no_inherit(exe.string(), argv, {});
    if (!out) return SpawnFailed{out.error()};
    return Captured{.exit_code = out->exit_code,
                    .stdout_bytes = out->std_out.size(),
                    .stderr_bytes = out->std_err.size()};
}

}  // namespace orphan

}  // namespace live::wrapper
