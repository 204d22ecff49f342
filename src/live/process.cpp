// The platform-free half of live::process.
#include "live/process.hpp"

#include <chrono>
#include <system_error>

#include "common/process_identity.hpp"
#include "common/this_process.hpp"
#include "common/win_spawn.hpp"

namespace live::process {

namespace fs = std::filesystem;

bool is_ours(std::uint32_t pid, std::optional<std::int64_t> record_epoch) {
    // The caller itself is never "a recorded process to end".
    if (pid == common::this_process::pid()) return false;
    // The identity check is delegated, with record_epoch passed on unchanged.
    return common::process_identity::is_zib_process(pid, record_epoch);
}

bool end_process_tree(std::uint32_t pid, std::optional<std::int64_t> record_epoch) {
    // Nothing is ended for a pid that is not ours, and false tells the caller so.
    if (!is_ours(pid, record_epoch)) return false;
    // Descendants are listed before the root is ended, while they still hang from pid. True is
    // returned whatever the terminations do.
    const auto below = descendants(pid);
    common::win_spawn::terminate_pid(pid);
    for (const auto child : below) common::win_spawn::terminate_pid(child);
    return true;
}

std::optional<std::int64_t> file_mtime_epoch(const fs::path& path) {
    std::error_code ec;
    const auto t = fs::last_write_time(path, ec);
    if (ec) return std::nullopt;
    // The file clock is converted to the system clock and cut to whole seconds.
    const auto sys = std::chrono::file_clock::to_sys(t);
    return std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
}

}  // namespace live::process
