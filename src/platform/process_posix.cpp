// POSIX stand-ins for the process questions of platform::process.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "platform/file_io.hpp"
#include "platform/proc_stat.hpp"
#include "platform/process.hpp"

namespace platform::process {

namespace {

std::optional<ProcessEntry> proc_entry(std::uint32_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid);
    const auto stat = platform::file_io::read_file(dir + "/stat");
    if (!stat) return std::nullopt;
    const auto parent = platform::proc_stat::parent(*stat);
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

std::optional<std::string> process_name(std::uint32_t pid) {
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return std::nullopt;
    auto entry = proc_entry(pid);
    if (!entry) return std::nullopt;
    return std::move(entry->name);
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
