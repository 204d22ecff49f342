#pragma once
// SIGTERM, SIGINT and SIGHUP (how sessions and `stop` end a long-running command) only raise
// a flag, so the command leaves its loop and tears down exactly as when it ends by itself.
// A command that has handed its work to a child passes the signals on to it instead.
#include <cstdint>

namespace zib::stop_signals {

// Installs the handlers (without SA_RESTART, so a blocking wait returns early).
void install();
// True once one of the signals arrived.
bool requested();
// From now on every such signal is also sent to `pid`; one that arrived before is sent at
// once. Pid 0, pids above INT_MAX and the caller's own pid are refused.
void forward_to(std::uint32_t pid);
// Stops forwarding (the child has ended).
void stop_forwarding();

}  // namespace zib::stop_signals
