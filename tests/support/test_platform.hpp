#pragma once
// The few services test_support.cpp needs from the platform (test_support_posix.cpp,
// test_support_win32.cpp).
#include <optional>
#include <string>
#include <vector>

namespace testsupport::os {

// The variable's value as UTF-8, nothing when it is not set.
std::optional<std::string> get_env(const std::string& name);
// Sets the variable (also to an empty value), or removes it for nullopt, so that this process,
// its C library and the children it starts all see the change.
void set_env(const std::string& name, const std::optional<std::string>& value);
// Makes the C library read TZ again.
void reload_tz();
// A tool that prints "parent=" and the Claude Code process it finds above itself
// (platform::process::get_parent_pid), or "parent=none".
std::vector<std::string> parent_probe();

}  // namespace testsupport::os
