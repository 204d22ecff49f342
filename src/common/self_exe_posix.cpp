/*
 * Reads the /proc/self/exe link for the running program's path, or gives nothing on failure.
 */
#include <system_error>

#include "common/self_exe.hpp"

namespace common::self_exe {

std::optional<std::filesystem::path> path() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return std::nullopt;
    return exe;
}

}  // namespace common::self_exe
