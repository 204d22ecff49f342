#include <unistd.h>

#include <string_view>
#include <system_error>

#include "platform/self_exe.hpp"

namespace platform::self_exe {

namespace fs = std::filesystem;

namespace {

// What the kernel appends to the link once the running file was replaced or removed, as an
// in-place upgrade does.
constexpr std::string_view kDeletedSuffix = " (deleted)";

bool runnable(const fs::path& file) {
    std::error_code ec;
    return fs::is_regular_file(file, ec) && ::access(file.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<fs::path> path() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return std::nullopt;
    const std::string& text = exe.native();
    if (!text.ends_with(kDeletedSuffix) || runnable(exe)) return exe;
    // Replaced under us: the installed file is the program now. With none there, the running
    // image is still reachable, for a child, through the link itself.
    const fs::path installed(text.substr(0, text.size() - kDeletedSuffix.size()));
    if (runnable(installed)) return installed;
    return fs::path("/proc/self/exe");
}

std::filesystem::path path_or_name() { return path().value_or("zib"); }
}  // namespace platform::self_exe
