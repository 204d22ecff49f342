#pragma once
// The newer installed build a long-lived process (a streaming poll, the psyche wrapper) hands
// itself over to.
//
// Where the newer build lives: Claude Code records its installed plugins in
// plugins/installed_plugins.json under its configuration folder, CLAUDE_CONFIG_DIR when that
// counts as set, else .claude under the home ($HOME; Windows: %USERPROFILE%). The first
// installation of "kvr@zunder" names an install folder; its build is <installPath>/bin/zib
// (Windows: zib.exe). A hand-off is pending when that file is a runnable regular file and is
// not the running executable. A relative installPath is refused: it would name a file under
// whatever folder the process runs in.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace state::installed_build {

namespace fs = std::filesystem;

// The plugin id of this system in the installed-plugins record.
inline constexpr char PLUGIN_ID[] = "kvr@zunder";

// plugins["kvr@zunder"][0]["installPath"] of the installed-plugins record's text; nothing when
// the text is not JSON or any step is missing or of another type.
std::optional<std::string> install_path_from_manifest(std::string_view manifest_text);

// The build's file name in an install folder's bin folder: "zib", on Windows "zib.exe".
extern const char INSTALLED_BUILD_NAME[];

// Whether `path` is a regular file this platform would run: with an execute permission bit on
// POSIX; any regular file on Windows, where the name decides.
bool is_runnable_file(const fs::path& path);

// The installed build that `running_exe` should hand over to, read from the installed-plugins
// record under `config_dir`; nothing when the record is missing or malformed, names no absolute
// install folder (or one holding a NUL), the build there is missing or not executable, or it is the
// running file.
std::optional<fs::path> handoff_target(const fs::path& config_dir, const fs::path& running_exe);

// The installed-plugins record's folder and file name.
inline constexpr char RECORD_FOLDER[] = "plugins";
inline constexpr char RECORD_NAME[] = "installed_plugins.json";

// Claude Code's configuration folder as the hand-off reads it; nothing when neither
// CLAUDE_CONFIG_DIR nor the home is set.
std::optional<fs::path> config_dir();

// The identity of the build file at `path`: its canonical path, size and modification time, so
// that a new installation at the same path is another build. Nothing when it cannot be read.
std::optional<std::string> build_identity(const fs::path& path);

// handoff_target for Claude Code's configuration folder and this process's executable; nothing
// also when the build there is the one ZIB_HANDOFF_BUILD names, so that a hand-off happens at
// most once per installed build (a launcher script that runs the real binary is never the
// running file) and a successor never hands back.
std::optional<fs::path> handoff_available();

// `target`, unless it is the build ZIB_HANDOFF_BUILD names. The last step of
// handoff_available on every platform.
std::optional<fs::path> unless_handed_off(std::optional<fs::path> target);

}  // namespace state::installed_build
