#pragma once
// Hand-off of a long-lived process (a streaming poll, the psyche wrapper) to a newer installed
// build (state/installed_build finds it): the names both builds agree on, and the successor
// started in the caller's place.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/this_process.hpp"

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
// The identity of an installed build (state::installed_build::build_identity) that a process
// must not hand over to: the one its predecessor handed over to, or one its wrapper could not
// start.
inline constexpr char HANDED_OFF_BUILD_ENV[] = "ZIB_HANDOFF_BUILD";

// True when the two paths are equal component by component (no file system access), or when
// both resolve to the same canonical path. False when either cannot be resolved.
bool is_same_file(const fs::path& a, const fs::path& b);

// Whether two environment variable names name the same variable under `platform`'s rules:
// ASCII letters without regard to case on Windows, byte for byte elsewhere.
bool env_key_eq_on(std::string_view a, std::string_view b, platform::Platform platform);
// env_key_eq_on for the platform this is built for.
bool env_key_eq(std::string_view a, std::string_view b);

// The running program's own executable, for starting more of itself; "zib" (looked up on
// PATH) when it cannot be told.
fs::path running_executable();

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
