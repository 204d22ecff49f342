#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <initializer_list>

#include "platform/stop_signals.hpp"
#include "platform/this_process.hpp"

namespace platform::stop_signals {
namespace {

volatile sig_atomic_t g_requested = 0;
volatile sig_atomic_t g_last_signal = 0;
volatile sig_atomic_t g_forward_pid = 0;
// The pipe a wait watches: the handler writes one byte, so a wait that began just before the
// signal still ends (a flag alone would be seen only after the wait's time-out).
int g_wake_read = -1;
volatile sig_atomic_t g_wake_write = -1;

void on_signal(int sig) {
    g_requested = 1;
    g_last_signal = sig;
    if (const int fd = g_wake_write; fd >= 0) {
        const int saved = errno;
        // Non-blocking: once the pipe holds a byte, later signals need not add one.
        [[maybe_unused]] const auto n = ::write(fd, "", 1);
        errno = saved;
    }
    const pid_t child = g_forward_pid;
    if (child > 0) ::kill(child, sig);
}

bool refused(std::uint32_t pid) {
    // 0 and values above INT_MAX would reach process groups.
    return pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX) ||
           pid == platform::this_process::pid();
}

}  // namespace

void install() {
    if (g_wake_read < 0) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
            g_wake_read = fds[0];
            g_wake_write = fds[1];
        }
    }
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

bool requested() { return g_requested != 0; }

std::optional<wake::Waitable> waitable() {
    if (g_wake_read < 0) return std::nullopt;
    return wake::Waitable{static_cast<std::uintptr_t>(g_wake_read)};
}

void forward_to(std::uint32_t pid) {
    if (refused(pid)) return;
    g_forward_pid = static_cast<pid_t>(pid);
    // A signal that came before the child existed still ends it.
    if (g_requested) ::kill(static_cast<pid_t>(pid), g_last_signal != 0 ? g_last_signal : SIGTERM);
}

void stop_forwarding() { g_forward_pid = 0; }

// The handler is installed without SA_RESTART: the signal itself interrupts the write.
InterruptibleWrite::InterruptibleWrite() = default;
InterruptibleWrite::~InterruptibleWrite() = default;

bool request_stop(std::uint32_t pid) {
    return !refused(pid) && ::kill(static_cast<pid_t>(pid), SIGTERM) == 0;
}

void stop_process(std::uint32_t pid, std::chrono::milliseconds /*grace*/) {
    // SIGTERM is the request and, for a process with no handler, the end.
    (void)request_stop(pid);
}

}  // namespace platform::stop_signals
