// The POSIX side of the installed build: its file name, what runs, and where Claude Code's
// configuration lives.
#include <system_error>

#include "platform/env.hpp"
#include "platform/env_names.hpp"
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
    fs::path config_dir;
    if (auto dir = platform::env::get(platform::env_name::CLAUDE_CONFIG_DIR)) {
        config_dir = *dir;
    } else if (auto home = platform::env::get("HOME")) {
        config_dir = fs::path(*home) / ".claude";
    } else {
        return std::nullopt;
    }
    return unless_handed_off(handoff_target(config_dir, "/proc/self/exe"));
}

}  // namespace state::installed_build
