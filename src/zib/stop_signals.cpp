/*
 * Handlers for SIGTERM, SIGINT and SIGHUP only set a sig_atomic_t flag, which requested() reads;
 * install() sets no flags, so interrupted system calls fail with EINTR.
 */
#include "zib/stop_signals.hpp"

#include <signal.h>

#include <initializer_list>

namespace zib::stop_signals {
namespace {

volatile sig_atomic_t g_requested = 0;

void on_signal(int) { g_requested = 1; }

}  // namespace

void install() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

bool requested() { return g_requested != 0; }

}  // namespace zib::stop_signals
