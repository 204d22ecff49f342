#include "state/installed_build.hpp"

#include <system_error>

#include "base/json.hpp"
#include "base/path_text.hpp"
#include "platform/file_io.hpp"
#include "platform/handoff.hpp"

namespace state::installed_build {

std::optional<std::string> install_path_from_manifest(std::string_view manifest_text) {
    const auto manifest = base::json::parse(manifest_text);
    if (!manifest) return std::nullopt;
    const base::json::Value* plugins = base::json::member(*manifest, "plugins");
    if (!plugins) return std::nullopt;
    const base::json::Value* installs = base::json::member(*plugins, PLUGIN_ID);
    if (!installs || !installs->is_array() || installs->empty()) return std::nullopt;
    return base::json::text_member(installs->front(), "installPath");
}

std::optional<fs::path> handoff_target(const fs::path& config_dir, const fs::path& running_exe) {
    const auto text = platform::file_io::read_file(config_dir / RECORD_FOLDER / RECORD_NAME);
    if (!text) return std::nullopt;
    const auto install = install_path_from_manifest(*text);
    // A NUL would cut the path short for the system: the checks below would judge one file and
    // the hand-off run another.
    if (!install || install->empty() || install->find('\0') != std::string::npos)
        return std::nullopt;
    const fs::path root = base::path_text::from_utf8(*install);
    if (!root.is_absolute()) return std::nullopt;
    const fs::path exe = root / "bin" / INSTALLED_BUILD_NAME;
    if (!is_runnable_file(exe)) return std::nullopt;
    if (platform::handoff::is_same_file(exe, running_exe)) return std::nullopt;
    // A second name of the running file (a hard link) is no newer build either; handing over
    // to it would hand over again at once, without end.
    std::error_code ec;
    if (fs::equivalent(exe, running_exe, ec) && !ec) return std::nullopt;
    return exe;
}

}  // namespace state::installed_build
