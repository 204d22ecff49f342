// POSIX stand-ins for the process questions of platform::process.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <string>

#include "platform/file_io.hpp"
#include "platform/process.hpp"

namespace platform::process {

namespace {

// Parent id from /proc/<pid>/stat: "pid (comm) state ppid ...". The name may hold blanks and
// ')', so the fields are read after the last ')'.
std::optional<std::uint32_t> parent_from_stat(const std::string& stat) {
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::size_t i = close + 1;
    auto skip_blanks = [&] {
        while (i < stat.size() && stat[i] == ' ') ++i;
    };
    skip_blanks();
    while (i < stat.size() && stat[i] != ' ') ++i;  // state letter
    skip_blanks();
    std::uint32_t ppid = 0;
    const auto [end, ec] = std::from_chars(stat.data() + i, stat.data() + stat.size(), ppid);
    if (ec != std::errc{} || end == stat.data() + i) return std::nullopt;
    return ppid;
}

std::optional<ProcessEntry> proc_entry(std::uint32_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid);
    const auto stat = platform::file_io::read_file(dir + "/stat");
    if (!stat) return std::nullopt;
    const auto parent = parent_from_stat(*stat);
    if (!parent) return std::nullopt;
    // comm is the executable name cut at 15 bytes: enough for the "claude" prefix.
    std::string name = platform::file_io::read_file(dir + "/comm").value_or("");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    return ProcessEntry{*parent, std::move(name)};
}

}  // namespace

std::optional<std::uint32_t> get_parent_pid() {
    return walk_to_claude_ancestor(static_cast<std::uint32_t>(::getpid()), proc_entry);
}

bool is_process_alive(std::uint32_t pid) {
    // 0 and values above INT_MAX would reach process groups through kill().
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
    if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
    return errno == EPERM;
}

bool has_ended(std::uint32_t pid) {
    if (!is_process_alive(pid)) return true;
    const auto stat = platform::file_io::read_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return false;
    // The state follows the command name, which may itself hold ')'.
    const auto close = stat->rfind(')');
    return close != std::string::npos && close + 2 < stat->size() &&
           ((*stat)[close + 2] == 'Z' || (*stat)[close + 2] == 'X');
}

}  // namespace platform::process
