// Process identity from /proc (Linux).
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <string>
#include <string_view>

#include "platform/file_io.hpp"
#include "platform/proc_stat.hpp"
#include "platform/process.hpp"
#include "platform/process_identity.hpp"

namespace platform::process_identity {

namespace {

constexpr std::string_view kProgramName = "zib";

std::string proc_dir(std::uint32_t pid) { return "/proc/" + std::to_string(pid); }

// The kernel appends this to the exe link of a program whose file was replaced or removed,
// which is what a rebuild or an upgrade does to a running poll.
constexpr std::string_view kDeletedSuffix = " (deleted)";

bool named_zib(std::string_view path) {
    if (path.ends_with(kDeletedSuffix)) path.remove_suffix(kDeletedSuffix.size());
    const auto slash = path.rfind('/');
    const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
    return base == kProgramName;
}

bool same_file(const std::string& a, const std::string& b) {
    struct stat sa {};
    struct stat sb {};
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool runs_our_program(std::uint32_t pid) {
    const std::string exe = proc_dir(pid) + "/exe";
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(exe.c_str(), buf, sizeof buf);
    if (n > 0) {
        if (named_zib(std::string_view(buf, static_cast<std::size_t>(n)))) return true;
        return same_file(exe, "/proc/self/exe");
    }
    // Another user's process hides its exe link; its name is still readable.
    auto comm = platform::file_io::read_file(proc_dir(pid) + "/comm");
    if (!comm) return false;
    if (!comm->empty() && comm->back() == '\n') comm->pop_back();
    return *comm == kProgramName;
}

std::optional<std::int64_t> boot_epoch() {
    const auto text = platform::file_io::read_file("/proc/stat");
    if (!text) return std::nullopt;
    const auto at = text->find("\nbtime ");
    if (at == std::string::npos) return std::nullopt;
    const char* first = text->data() + at + 7;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(first, text->data() + text->size(), value);
    if (ec != std::errc{} || end == first) return std::nullopt;
    return value;
}

// A zombie still answers kill(pid, 0) but will never read a socket or a signal again.
bool is_zombie(std::uint32_t pid) {
    const auto stat = platform::file_io::read_file(proc_dir(pid) + "/stat");
    if (!stat) return false;
    return platform::proc_stat::state(*stat) == 'Z';
}

}  // namespace

std::optional<std::int64_t> process_start_epoch(std::uint32_t pid) {
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return std::nullopt;
    const auto stat = platform::file_io::read_file(proc_dir(pid) + "/stat");
    if (!stat) return std::nullopt;
    const auto ticks =
        platform::proc_stat::number_field(*stat, 22);  // starttime, clock ticks after boot
    const auto boot = boot_epoch();
    const long hz = ::sysconf(_SC_CLK_TCK);
    if (!ticks || !boot || hz <= 0) return std::nullopt;
    return *boot + static_cast<std::int64_t>(*ticks / static_cast<std::uint64_t>(hz));
}

std::optional<std::uint64_t> start_token(std::uint32_t pid) {
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return std::nullopt;
    const auto stat = platform::file_io::read_file(proc_dir(pid) + "/stat");
    if (!stat) return std::nullopt;
    return platform::proc_stat::number_field(*stat, 22);  // starttime, clock ticks after boot
}

std::uint64_t own_start_token() {
    // Read once per process: a child forked after the first call is a process of its own.
    thread_local pid_t read_for = 0;
    thread_local std::uint64_t token = 0;
    const pid_t self = ::getpid();
    if (read_for != self) {
        token = start_token(static_cast<std::uint32_t>(self)).value_or(0);
        read_for = self;
    }
    return token;
}

bool is_same_process(std::uint32_t pid, std::uint64_t token) {
    if (token == 0 || pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
    // One reading of the process's state for both questions.
    const auto stat = platform::file_io::read_file(proc_dir(pid) + "/stat");
    if (!stat) return false;
    const auto state = platform::proc_stat::state(*stat);
    if (!state || *state == 'Z') return false;
    return platform::proc_stat::number_field(*stat, 22) == token;
}

std::uint64_t start_clock_now() {
    // The kernel counts a process's start on the boot-time clock, in ticks.
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    const auto hz = static_cast<std::uint64_t>(std::max(1L, ::sysconf(_SC_CLK_TCK)));
    return static_cast<std::uint64_t>(now.tv_sec) * hz +
           static_cast<std::uint64_t>(now.tv_nsec) / (1000000000ull / hz);
}

bool is_zib_process(std::uint32_t pid, std::optional<std::int64_t> started_not_after_epoch) {
    if (!platform::process::is_process_alive(pid) || is_zombie(pid)) return false;
    if (!runs_our_program(pid)) return false;
    if (started_not_after_epoch) {
        const auto started = process_start_epoch(pid);
        if (!started || *started > *started_not_after_epoch + 1) return false;
    }
    // The process may have ended while we looked; a dead pid is never ours.
    return platform::process::is_process_alive(pid);
}

}  // namespace platform::process_identity
