#pragma once
// Hand-off of a long-lived process (a streaming poll, the psyche wrapper) to a newer installed
// build: the names both builds agree on, and how a pending hand-off is found.
//
// Where the newer build lives: Claude Code records its installed plugins in
// plugins/installed_plugins.json under its configuration folder, CLAUDE_CONFIG_DIR when that
// counts as set, else .claude under the home ($HOME; Windows: %USERPROFILE%). The first
// installation of "kvr@zunder" names an install folder; its build is <installPath>/bin/zib
// (Windows: zib.exe). A hand-off is pending when that file is a runnable regular file and is
// not the running executable. A relative installPath is refused: it would name a file under
// whatever folder the process runs in.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "state/zibery.hpp"

namespace platform::handoff {

namespace fs = std::filesystem;

// Set in a Claude Code session that succeeds a version switch of the program.
inline constexpr char TRAMPOLINE_GUARD_ENV[] = "KVR_TRAMPOLINE_GUARD";
// Set to "1" on the psyche wrapper started by a wrapper hand-off.
inline constexpr char WRAPPER_HANDOFF_ENV[] = "KVR_WRAPPER_HANDOFF";
// Present on a poll started by a hand-off to a newer build.
inline constexpr char HANDOFF_CHILD_ENV[] = "ZIB_HANDOFF_CHILD";
// Set to "1" on the psyche wrapper's inner poll, which leaves a pending hand-off to the wrapper.
inline constexpr char UNDER_WRAPPER_ENV[] = "ZIB_UNDER_WRAPPER";

// The plugin id of this system in the installed-plugins record.
inline constexpr char PLUGIN_ID[] = "kvr@zunder";

// True when the two paths are equal component by component (no file system access), or when
// both resolve to the same canonical path. False when either cannot be resolved.
bool is_same_file(const fs::path& a, const fs::path& b);

// plugins["kvr@zunder"][0]["installPath"] of the installed-plugins record's text; nothing when
// the text is not JSON or any step is missing or of another type.
std::optional<std::string> install_path_from_manifest(std::string_view manifest_text);

// Whether two environment variable names name the same variable under `platform`'s rules:
// ASCII letters without regard to case on Windows, byte for byte elsewhere.
bool env_key_eq_on(std::string_view a, std::string_view b, state::zibery::Platform platform);
// env_key_eq_on for the platform this is built for.
bool env_key_eq(std::string_view a, std::string_view b);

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

// The running program's own executable, for starting more of itself; "zib" (looked up on
// PATH) when it cannot be told.
fs::path running_executable();

// handoff_target for Claude Code's configuration folder and this process's executable.
std::optional<fs::path> handoff_available();

// The caller's environment with each pair of `env_add` replacing a variable of the same name
// (env_key_eq) or added.
std::vector<std::pair<std::string, std::string>> environment_with(
    const std::vector<std::pair<std::string, std::string>>& env_add);

// Runs `program` with `args` sharing the caller's standard input, output and error, with the
// caller's environment plus each pair of `env_add` (replacing a variable of the same name),
// and waits for it. `on_started`, when given, learns the child's pid before the wait (so that
// the caller can pass signals on). Returns its exit status, 128 + the signal number when a
// signal ended it (Windows: the exit code as the system reports it); fails with a short text
// when it could not be started or waited for.
std::expected<int, std::string> spawn_and_wait_inherit_stdio(
    std::string_view program, const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& env_add,
    const std::function<void(std::uint32_t)>& on_started = {});

}  // namespace platform::handoff
