// Orphan detection and the orphan road: final summariser, sign-off envelope, grace period.
#include "live/wrapper/orphan.hpp"

#include <fmt/format.h>

#include <thread>
#include <vector>

#include "base/id_validate.hpp"
#include "base/session_id.hpp"
#include "base/time.hpp"
#include "cmd/send.hpp"
#include "live/signoff.hpp"
#include "live/wrapper/wrapper.hpp"
#include "messaging/delivery.hpp"
#include "messaging/event.hpp"
#include "platform/local_time.hpp"
#include "platform/process.hpp"
#include "platform/spawn.hpp"
#include "state/perch_record.hpp"
#include "state/zibery.hpp"

namespace live::wrapper {

namespace fs = std::filesystem;

namespace orphan {

bool self_alive(std::string_view self_id) {
    std::error_code ec;
    if (!fs::exists(state::zibery::ready_file(self_id), ec)) return false;
    const fs::path folder = state::zibery::perch_dir(self_id);
    // The Claude process lives as long as the session; the listener comes and goes with every
    // re-poll, so asking it first would sign the agent off between two polls.
    if (const auto parent = state::perch_record::get_parent_pid_from_info(folder))
        return platform::process::is_process_alive(*parent);
    if (const auto pid = state::perch_record::get_pid_from_info(folder))
        return platform::process::is_process_alive(*pid);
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

bool WrapperState::check_orphan() {
    if (orphan::self_alive(self_id)) return false;

    const auto uuid = orphan::read_self_session_uuid_from_info(self_id);
    if (!uuid) {
        log("[ECHO-FIRE] orphan-path: no Self info.json.session_id; skipping echo-commune");
    } else if (!base::session_id::is_session_id(*uuid)) {
        // The record is outside input: only the session-id shape may reach a command line.
        log("[ECHO-FIRE] orphan-path: Self info.json.session_id is not a session id; skipping "
            "echo-commune");
    } else if (auto bad = base::id_validate::validate_agent_id(psyche_id); !bad) {
        log(fmt::format("[ECHO-FIRE] orphan-path: {}; skipping echo-commune",
                        bad.error().message()));
    } else {
        log("[ECHO-FIRE] orphan-path: spawning _echo-commune --force (no timeout)");
        const auto outcome = orphan::dispatch_orphan_fire(
            exe, orphan::build_orphan_fire_args(*uuid, self_id, psyche_id));
        if (const auto* run = std::get_if<orphan::Captured>(&outcome))
            log(fmt::format("[ECHO-FIRE] orphan-path: exit={} stdout_bytes={} stderr_bytes={}",
                            run->exit_code, run->stdout_bytes, run->stderr_bytes));
        else
            log(fmt::format("[ECHO-FIRE] orphan-path: spawn FAILED: {}",
                            std::get<orphan::SpawnFailed>(outcome).error));
    }

    log("Self parent session is gone (orphan detected via parent_pid), triggering INIT_SIGNOFF");
    const std::string timestamp =
        platform::local_time::format_local_iso_offset(base::time::now_epoch_secs())
            .value_or("1970-01-01T00:00:00+00:00");
    std::string envelope = messaging::event::compose_init_signoff_payload(timestamp, std::nullopt);
    std::error_code ec;
    if (fs::exists(state::zibery::ready_file(psyche_id), ec))
        messaging::delivery::deliver_body_anonymous(psyche_id, envelope);
    orphan_envelope_ = std::move(envelope);

    std::this_thread::sleep_for(orphan_grace);

    const bool still_gone = !orphan::self_alive(self_id);
    log(still_gone ? "Self parent confirmed gone after grace period, proceeding with INIT_SIGNOFF"
                   : "Self parent recovered during grace period, continuing normally");
    return orphan::classify_orphan_return(still_gone);
}

}  // namespace live::wrapper
