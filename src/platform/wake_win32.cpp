// Waiting on handles with WaitForMultipleObjects; a process's end through its process handle.
#include <windows.h>

#include <climits>
#include <vector>

#include "platform/this_process.hpp"
#include "platform/wake.hpp"

namespace platform::wake {

// Closes the owned handle with CloseHandle, then leaves the Handle at kNone so a second reset
// closes nothing.
void Handle::reset() {
    if (valid()) ::CloseHandle(reinterpret_cast<HANDLE>(native_));
    native_ = kNone;
}

std::optional<std::size_t> wait(std::span<const Waitable> what, Clock::time_point deadline) {
    const DWORD timeout = static_cast<DWORD>(timeout_ms(deadline));
    if (what.empty()) {
        ::Sleep(timeout);
        return std::nullopt;
    }
    std::vector<HANDLE> handles;
    handles.reserve(what.size());
    for (const Waitable& w : what) handles.push_back(reinterpret_cast<HANDLE>(w.native));
    // At most MAXIMUM_WAIT_OBJECTS handles are passed, so any index returned lies within the first
    // n of `what`.
    const DWORD n = static_cast<DWORD>(std::min<std::size_t>(handles.size(), MAXIMUM_WAIT_OBJECTS));
    const DWORD r = ::WaitForMultipleObjects(n, handles.data(), FALSE, timeout);
    // With wait-all FALSE, a signalled handle returns WAIT_OBJECT_0 plus its index; for example
    // WAIT_OBJECT_0 + 2 gives 2. A time-out, a failure or an abandoned result gives nothing.
    if (r >= WAIT_OBJECT_0 && r < WAIT_OBJECT_0 + n) return r - WAIT_OBJECT_0;
    return std::nullopt;
}

std::optional<Handle> process_end(std::uint32_t pid) {
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX) || pid == this_process::pid())
        return std::nullopt;
    // SYNCHRONIZE is the only right asked for, and it is enough to wait on the handle; FALSE keeps
    // child processes from inheriting it.
    HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (h == nullptr) return std::nullopt;
    return Handle(reinterpret_cast<std::uintptr_t>(h));
}

}  // namespace platform::wake
