#pragma once
// Where the running program's own file lies.
#include <filesystem>
#include <optional>

namespace platform::self_exe {

// The running executable's path as the system reports it; nothing when it cannot tell. Once the
// running file was replaced or removed (an in-place upgrade), the runnable file now at its path,
// else (Linux) /proc/self/exe, which still starts the running image.
std::optional<std::filesystem::path> path();

// The running program's own executable, for starting more of itself: path(), else its bare
// file name ("zib", on Windows "zib.exe"), looked up on PATH.
std::filesystem::path path_or_name();

}  // namespace platform::self_exe
