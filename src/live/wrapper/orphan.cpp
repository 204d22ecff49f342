// Orphan detection's pieces: is the Self alive, and the summariser run of the orphan road.
#include "live/wrapper/orphan.hpp"

#include <fmt/format.h>

#include <vector>

#include "platform/file_io.hpp"
#include "platform/process.hpp"
#include "platform/process_identity.hpp"
#include "platform/spawn.hpp"
#include "state/perch_record.hpp"
#include "state/zibery.hpp"

namespace live::wrapper {

namespace fs = std::filesystem;

namespace orphan {

namespace {

// The recorded process is still the one the record names: alive, and started no later than the
// record was last written (both pids in it belong to processes that ran when it was written). A
// process that started later only got the number again, which Windows does quickly.
bool recorded_process_alive(std::uint32_t pid, const fs::path& record) {
    if (!platform::process::is_process_alive(pid)) return false;
    const auto written = platform::file_io::mtime_epoch(record);
    const auto started = platform::process_identity::process_start_epoch(pid);
    // What cannot be told keeps the Self alive: signing off a live agent by mistake ends it.
    if (!written || !started) return true;
    return *started <= *written + 1;  // a second of slack for the rounding of either time
}

}  // namespace

bool self_alive(std::string_view self_id) {
    std::error_code ec;
    if (!fs::exists(state::zibery::ready_file(self_id), ec)) return false;
    const fs::path folder = state::zibery::perch_dir(self_id);
    const fs::path record = state::zibery::info_file(self_id);
    // Not the online rule: the question is whether the Self's session lives. The Claude
    // process lives as long as the session; the listener comes and goes with every re-poll,
    // so asking it first would sign the agent off between two polls.
    if (const auto parent = state::perch_record::get_parent_pid_from_info(folder))
        return recorded_process_alive(*parent, record);
    if (const auto pid = state::perch_record::get_pid_from_info(folder))
        return recorded_process_alive(*pid, record);
    return true;
}

bool classify_orphan_return(bool still_gone) { return still_gone; }

OrphanFireArgs build_orphan_fire_args(std::string_view uuid, std::string_view self_id,
                                      std::string_view psyche_id) {
    return {"_echo-commune",       "--force", "--", std::string(uuid), std::string(self_id),
            std::string(psyche_id)};
}

std::optional<std::string> read_self_session_uuid_from_info(std::string_view self_id) {
    const auto record = state::perch_record::read_info(state::zibery::info_file(self_id));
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
