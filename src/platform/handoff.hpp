#pragma once
// Hand-off of a long-lived process (a streaming poll, the psyche wrapper) to a newer installed
// build (state/installed_build finds it): the successor started in the caller's place, and the
// test of whether it is the running file. The variables both builds agree on are in
// platform/env_names.hpp.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::handoff {

namespace fs = std::filesystem;

// True when the two paths are equal component by component (no file system access), or when
// both resolve to the same canonical path. False when either cannot be resolved.
bool is_same_file(const fs::path& a, const fs::path& b);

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
