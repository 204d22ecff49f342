// The Windows side of the installed build: its file name, what runs, and where Claude Code's
// configuration lives.
#include <system_error>

#include "platform/self_exe.hpp"
#include "state/installed_build.hpp"
#include "state/zibery.hpp"

namespace state::installed_build {

const char INSTALLED_BUILD_NAME[] = "zib.exe";

bool is_runnable_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

std::optional<fs::path> handoff_available() {
    const auto config = config_dir();
    if (!config) return std::nullopt;
    const auto self = platform::self_exe::path();
    if (!self) return std::nullopt;
    return unless_handed_off(handoff_target(*config, *self));
}

}  // namespace state::installed_build
