#include "state/installed_build.hpp"

#include <fmt/format.h>

#include <system_error>

#include "base/json.hpp"
#include "base/path_text.hpp"
#include "platform/env.hpp"
#include "platform/env_names.hpp"
#include "platform/file_io.hpp"
#include "platform/handoff.hpp"
#include "state/zibery.hpp"

namespace state::installed_build {
namespace {

// The record of installed plugins; a few kilobytes in practice.
constexpr std::size_t kMaxManifestBytes = 4 << 20;

}  // namespace

std::optional<std::string> install_path_from_manifest(std::string_view manifest_text) {
    const auto manifest = base::json::parse(manifest_text);
    if (!manifest) return std::nullopt;
    const base::json::Value* plugins = base::json::member(*manifest, "plugins");
    if (!plugins) return std::nullopt;
    const base::json::Value* installs = base::json::member(*plugins, PLUGIN_ID);
    if (!installs || !installs->is_array() || installs->empty()) return std::nullopt;
    return base::json::text_member(installs->front(), "installPath");
}

std::optional<fs::path> config_dir() {
    if (auto dir = state::zibery::claude_config_dir()) return *dir;
    return std::nullopt;
}

std::optional<fs::path> handoff_target(const fs::path& config_dir, const fs::path& running_exe) {
    // Claude Code's own record, read as it may stand: through a link, but never a FIFO or device.
    const auto text =
        platform::file_io::read_regular_file(config_dir / RECORD_FOLDER / RECORD_NAME,
                                             kMaxManifestBytes, platform::file_io::Links::Follow);
    if (!text) return std::nullopt;
    const auto install = install_path_from_manifest(*text);
    // A NUL would cut the path short for the system: the checks below would judge one file and
    // the hand-off run another.
    if (!install || install->empty() || install->find('\0') != std::string::npos)
        return std::nullopt;
    const fs::path root = base::path_text::from_utf8(*install);
    if (!root.is_absolute()) return std::nullopt;
    const fs::path exe = root / "bin" / base::path_text::from_utf8(INSTALLED_BUILD_NAME);
    if (!is_runnable_file(exe)) return std::nullopt;
    if (platform::handoff::is_same_file(exe, running_exe)) return std::nullopt;
    // A second name of the running file (a hard link) is no newer build either; handing over
    // to it would hand over again at once, without end.
    std::error_code ec;
    if (fs::equivalent(exe, running_exe, ec) && !ec) return std::nullopt;
    return exe;
}

std::optional<std::string> build_identity(const fs::path& path) {
    std::error_code ec;
    const fs::path file = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    const auto size = fs::file_size(file, ec);
    if (ec) return std::nullopt;
    const auto written = fs::last_write_time(file, ec);
    if (ec) return std::nullopt;
    return fmt::format("{}:{}:{}", size, written.time_since_epoch().count(),
                       base::path_text::to_utf8(file));
}

std::optional<fs::path> unless_handed_off(std::optional<fs::path> target) {
    if (!target) return target;
    const auto handed = platform::env::get(platform::env_name::ZIB_HANDOFF_BUILD);
    if (handed && *handed == build_identity(*target)) return std::nullopt;
    return target;
}

}  // namespace state::installed_build
