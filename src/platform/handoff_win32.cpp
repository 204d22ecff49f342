// The Windows side of the hand-off: the program's own file and the child that shares the
// caller's standard streams.
#include <windows.h>

#include <algorithm>

#include "platform/env.hpp"
#include "platform/handoff.hpp"
#include "platform/spawn.hpp"
#include "platform/spawn_win32.hpp"

namespace platform::handoff {

std::expected<int, std::string> spawn_and_wait_inherit_stdio(
    std::string_view program, const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& env_add,
    const std::function<void(std::uint32_t)>& on_started) {
    auto env = platform::env::edited(platform::env::snapshot(), {}, env_add);
    // The child gets inheritable copies of this process's standard handles and nothing else;
    // the originals keep their own inheritance as they are.
    HANDLE std_handles[3] = {::GetStdHandle(STD_INPUT_HANDLE), ::GetStdHandle(STD_OUTPUT_HANDLE),
                             ::GetStdHandle(STD_ERROR_HANDLE)};
    std::vector<HANDLE> copies;
    for (HANDLE& h : std_handles) {
        if (h == nullptr || h == INVALID_HANDLE_VALUE) continue;
        HANDLE copy = nullptr;
        if (::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &copy, 0, TRUE,
                              DUPLICATE_SAME_ACCESS)) {
            h = copy;
            copies.push_back(copy);
        }
    }
    // A process without a console would give its console child a visible window of its own.
    const DWORD flags = ::GetConsoleWindow() == nullptr ? CREATE_NO_WINDOW : 0;
    auto child = platform::spawn::create_process({.program = program,
                                                  .args = args,
                                                  .env = &env,
                                                  .inherit = copies,
                                                  .std_in = std_handles[0],
                                                  .std_out = std_handles[1],
                                                  .std_err = std_handles[2],
                                                  .flags = flags});
    for (HANDLE copy : copies) ::CloseHandle(copy);
    if (!child) return std::unexpected(child.error());
    ::CloseHandle(child->thread);
    if (on_started) on_started(static_cast<std::uint32_t>(child->pid));
    const DWORD waited = ::WaitForSingleObject(child->process, INFINITE);
    DWORD code = 0;
    const bool read = waited == WAIT_OBJECT_0 && ::GetExitCodeProcess(child->process, &code);
    ::CloseHandle(child->process);
    if (!read) return std::unexpected(std::string("waiting for the child failed"));
    return static_cast<int>(code);
}

}  // namespace platform::handoff
