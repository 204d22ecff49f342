#pragma once
// Where the running program's own file lies.
#include <filesystem>
#include <optional>

namespace platform::self_exe {

// The running executable's path as the system reports it; nothing when it cannot tell.
std::optional<std::filesystem::path> path();

}  // namespace platform::self_exe
