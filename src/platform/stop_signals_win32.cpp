#include <windows.h>

#include <atomic>
#include <climits>

#include "platform/spawn.hpp"
#include "platform/stop_signals.hpp"
#include "platform/this_process.hpp"

namespace platform::stop_signals {
namespace {

std::atomic<bool> g_requested{false};
// Set with the flag, so that a wait that includes it ends at once.
HANDLE g_wake = nullptr;

void request_stop() {
    g_requested = true;
    if (g_wake != nullptr) ::SetEvent(g_wake);
}

// Runs on a thread of its own that the system starts for each event.
BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            request_stop();
            return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            // The process ends as soon as this returns: hold on while the command tears down
            // (it exits the process itself; the system gives up waiting after a few seconds).
            request_stop();
            ::Sleep(INFINITE);
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

void install() {
    // Manual reset: once set it stays set, as the flag does.
    if (g_wake == nullptr) g_wake = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

bool requested() { return g_requested; }

std::optional<wake::Waitable> waitable() {
    if (g_wake == nullptr) return std::nullopt;
    return wake::Waitable{reinterpret_cast<std::uintptr_t>(g_wake)};
}

void forward_to(std::uint32_t pid) {
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX) ||
        pid == platform::this_process::pid())
        return;
    // A request that came before the child existed still ends it.
    if (g_requested) platform::spawn::terminate_pid(pid);
}

// Nothing to undo: the child received the console's requests on its own.
void stop_forwarding() {}

}  // namespace platform::stop_signals
