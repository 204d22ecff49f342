#include "platform/handoff.hpp"

#include <system_error>

#include "platform/env.hpp"
#include "platform/file_io.hpp"
#include "base/json.hpp"
#include "base/path_text.hpp"

namespace platform::handoff {

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool is_same_file(const fs::path& a, const fs::path& b) {
    if (a == b) return true;
    std::error_code ec;
    const fs::path ca = fs::canonical(a, ec);
    if (ec) return false;
    const fs::path cb = fs::canonical(b, ec);
    if (ec) return false;
    return ca == cb;
}

std::optional<std::string> install_path_from_manifest(std::string_view manifest_text) {
    const auto manifest = base::json::parse(manifest_text);
    if (!manifest) return std::nullopt;
    const base::json::Value* plugins = base::json::member(*manifest, "plugins");
    if (!plugins) return std::nullopt;
    const base::json::Value* installs = base::json::member(*plugins, PLUGIN_ID);
    if (!installs || !installs->is_array() || installs->empty()) return std::nullopt;
    return base::json::text_member(installs->front(), "installPath");
}

bool env_key_eq_on(std::string_view a, std::string_view b, state::zibery::Platform platform) {
    if (platform != state::zibery::Platform::Windows) return a == b;
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

std::vector<std::pair<std::string, std::string>> environment_with(
    const std::vector<std::pair<std::string, std::string>>& env_add) {
    auto env = platform::env::snapshot();
    for (const auto& [name, value] : env_add) {
        std::erase_if(env, [&](const auto& entry) { return env_key_eq(entry.first, name); });
        env.emplace_back(name, value);
    }
    return env;
}

bool env_key_eq(std::string_view a, std::string_view b) {
    return env_key_eq_on(a, b, state::zibery::this_platform());
}

std::optional<fs::path> handoff_target(const fs::path& config_dir, const fs::path& running_exe) {
    const auto text = platform::file_io::read_file(config_dir / "plugins" / "installed_plugins.json");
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
    if (is_same_file(exe, running_exe)) return std::nullopt;
    // A second name of the running file (a hard link) is no newer build either; handing over
    // to it would hand over again at once, without end.
    std::error_code ec;
    if (fs::equivalent(exe, running_exe, ec) && !ec) return std::nullopt;
    return exe;
}

}  // namespace platform::handoff
