#include <windows.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <mutex>
#include <string>

#include "platform/stop_signals.hpp"
#include "platform/this_process.hpp"

namespace platform::stop_signals {
namespace {

std::atomic<bool> g_requested{false};
std::atomic<std::uint32_t> g_forward_pid{0};
// The event request_stop sets, and the thread that installed the handlers: the one whose
// blocked writes a request cancels while it holds an InterruptibleWrite.
HANDLE g_event = nullptr;
HANDLE g_main_thread = nullptr;
std::atomic<int> g_writing{0};

bool refused(std::uint32_t pid) {
    return pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX) ||
           pid == platform::this_process::pid();
}

std::wstring event_name(std::uint32_t pid) { return L"Local\\zib-stop-" + std::to_wstring(pid); }

// Passes a stop request on to the child `pid`. A child that has only just started may not
// have installed its handlers yet (it does so first thing): it is asked again until it has,
// or has ended, or forwarding stopped; one that still cannot be asked after the teardown grace
// is ended outright.
void pass_on(std::uint32_t pid) {
    HANDLE process = ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid);
    if (process == nullptr) return;
    const DWORD deadline = ::GetTickCount() + static_cast<DWORD>(kTeardownGrace.count());
    bool asked = false;
    while (!(asked = request_stop(pid)) && g_forward_pid == pid &&
           static_cast<LONG>(deadline - ::GetTickCount()) > 0 &&
           ::WaitForSingleObject(process, 20) == WAIT_TIMEOUT) {
    }
    if (!asked && g_forward_pid == pid) ::TerminateProcess(process, 1);
    ::CloseHandle(process);
}

// Every request, whoever made it, comes through the event: this thread raises the flag,
// passes the request on, and from then on keeps a blocked output write from holding up the
// teardown. It lives as long as the process.
DWORD WINAPI serve_requests(void*) {
    ::WaitForSingleObject(g_event, INFINITE);
    g_requested = true;
    if (const std::uint32_t child = g_forward_pid) pass_on(child);
    for (;;) {
        // A write that starts after a cancel would block again: keep cancelling while one is
        // under way. Cancelling when no I/O is pending does nothing.
        if (g_writing > 0) ::CancelSynchronousIo(g_main_thread);
        ::Sleep(50);
    }
}

// Runs on a thread of its own that the system starts for each event.
BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            g_requested = true;
            if (g_event != nullptr) ::SetEvent(g_event);
            return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            // The process ends as soon as this returns: hold on while the command tears down
            // (it exits the process itself; the system gives up waiting after a few seconds).
            g_requested = true;
            if (g_event != nullptr) ::SetEvent(g_event);
            ::Sleep(INFINITE);
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

void install() {
    static std::once_flag once;
    std::call_once(once, [] {
        ::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(),
                          &g_main_thread, 0, FALSE, DUPLICATE_SAME_ACCESS);
        g_event =
            ::CreateEventW(nullptr, TRUE, FALSE, event_name(platform::this_process::pid()).c_str());
        if (g_event != nullptr) {
            if (HANDLE thread = ::CreateThread(nullptr, 0, serve_requests, nullptr, 0, nullptr))
                ::CloseHandle(thread);
        }
        ::SetConsoleCtrlHandler(on_console_event, TRUE);
    });
}

// The flag, or the event that another process's request set before the serving thread raised it.
bool requested() {
    return g_requested ||
           (g_event != nullptr && ::WaitForSingleObject(g_event, 0) == WAIT_OBJECT_0);
}

// The request event itself: set by every request, and it stays set.
std::optional<wake::Waitable> waitable() {
    if (g_event == nullptr) return std::nullopt;
    return wake::Waitable{reinterpret_cast<std::uintptr_t>(g_event)};
}

void forward_to(std::uint32_t pid) {
    if (refused(pid)) return;
    g_forward_pid = pid;
    // A request that came before the child existed still reaches it.
    if (requested()) pass_on(pid);
}

void stop_forwarding() { g_forward_pid = 0; }

InterruptibleWrite::InterruptibleWrite() { ++g_writing; }
InterruptibleWrite::~InterruptibleWrite() { --g_writing; }

bool request_stop(std::uint32_t pid) {
    if (refused(pid)) return false;
    HANDLE event = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, event_name(pid).c_str());
    if (event == nullptr) return false;
    const bool set = ::SetEvent(event) != 0;
    ::CloseHandle(event);
    return set;
}

void stop_process(std::uint32_t pid, std::chrono::milliseconds grace) {
    if (refused(pid)) return;
    // One handle for the wait and the end, so a pid reused meanwhile is never ended.
    HANDLE process = ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid);
    if (process == nullptr) return;
    const DWORD wait_ms = static_cast<DWORD>(std::max<long long>(0, grace.count()));
    const bool ended =
        request_stop(pid) && ::WaitForSingleObject(process, wait_ms) == WAIT_OBJECT_0;
    if (!ended) ::TerminateProcess(process, 1);
    ::CloseHandle(process);
}

}  // namespace platform::stop_signals
