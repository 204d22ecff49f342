// The POSIX side of the hand-off: the program's own file and the child that shares the
// caller's standard streams.
#include <signal.h>
#include <sys/wait.h>

#include "platform/env.hpp"
#include "platform/handoff.hpp"
#include "platform/spawn_posix.hpp"

namespace platform::handoff {

std::expected<int, std::string> spawn_and_wait_inherit_stdio(
    std::string_view program, const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& env_add,
    const std::function<void(std::uint32_t)>& on_started) {
    auto env = platform::env::edited(platform::env::snapshot(), {}, env_add);
    auto child = platform::spawn_posix::Prepared::make(program, args, &env);
    if (!child) return std::unexpected(child.error());
    // The successor ends with this process: killed outright, it leaves no poll behind it. A
    // stop request rather than a kill, so that the successor still tears down: its senders get
    // their answers and its claimed spool rows go back.
    const auto pid = platform::spawn_posix::start(
        *child, {.stdio = {}, .tie_to_parent = true, .tie_signal = SIGTERM});
    if (!pid) return std::unexpected(pid.error());
    if (on_started) on_started(static_cast<std::uint32_t>(*pid));
    const auto status = platform::spawn_posix::wait_for(*pid);
    if (!status) return std::unexpected(status.error());
    if (WIFEXITED(*status)) return WEXITSTATUS(*status);
    if (WIFSIGNALED(*status)) return 128 + WTERMSIG(*status);
    return std::unexpected(std::string("child ended in an unknown way"));
}

}  // namespace platform::handoff
