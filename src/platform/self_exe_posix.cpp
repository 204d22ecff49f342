#include <system_error>

#include "platform/self_exe.hpp"

namespace platform::self_exe {

std::optional<std::filesystem::path> path() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return std::nullopt;
    return exe;
}

std::filesystem::path path_or_name() { return path().value_or("zib"); }
}  // namespace platform::self_exe
