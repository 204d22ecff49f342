// The Windows side of the installed build: its file name, what runs, and where Claude Code's
// configuration lives.
#include <system_error>

#include "base/path_text.hpp"
#include "platform/env.hpp"
#include "platform/env_names.hpp"
#include "platform/self_exe.hpp"
#include "state/installed_build.hpp"

namespace state::installed_build {

const char INSTALLED_BUILD_NAME[] = "zib.exe";

bool is_runnable_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

std::optional<fs::path> handoff_available() {
    fs::path config_dir;
    if (auto dir = platform::env::get(platform::env_name::CLAUDE_CONFIG_DIR)) {
        config_dir = base::path_text::from_utf8(*dir);
    } else if (auto home = platform::env::get("USERPROFILE")) {
        config_dir = base::path_text::from_utf8(*home) / ".claude";
    } else {
        return std::nullopt;
    }
    const auto self = platform::self_exe::path();
    if (!self) return std::nullopt;
    return unless_handed_off(handoff_target(config_dir, *self));
}

}  // namespace state::installed_build
