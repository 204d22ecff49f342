// The POSIX side of the installed build: its file name, what runs, and where Claude Code's
// configuration lives.
#include <system_error>

#include "state/installed_build.hpp"

namespace state::installed_build {

const char INSTALLED_BUILD_NAME[] = "zib";

bool is_runnable_file(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return false;
    const auto perms = fs::status(path, ec).permissions();
    return !ec && (perms & (fs::perms::owner_exec | fs::perms::group_exec |
                            fs::perms::others_exec)) != fs::perms::none;
}

std::optional<fs::path> handoff_available() {
    const auto config = config_dir();
    if (!config) return std::nullopt;
    return unless_handed_off(handoff_target(*config, "/proc/self/exe"));
}

}  // namespace state::installed_build
