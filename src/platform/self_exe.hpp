#pragma once
// Where the running program's own file lies.
#include <filesystem>
#include <optional>

namespace platform::self_exe {

// The running executable's path as the system reports it; nothing when it cannot tell.
std::optional<std::filesystem::path> path();

// The running program's own executable, for starting more of itself: path(), else its bare
// file name ("zib", on Windows "zib.exe"), looked up on PATH.
std::filesystem::path path_or_name();

}  // namespace platform::self_exe
