#pragma once
// SIGTERM, SIGINT and SIGHUP (how sessions and `stop` end a long-running command) only raise
// a flag, so the command leaves its loop and tears down exactly as when it ends by itself.
// A command that has handed its work to a child passes the signals on to it instead.
// On Windows the requests are the console's: Ctrl+C, Ctrl+Break, the console closing, log-off
// and shut-down raise the same flag.
#include <cstdint>
#include <optional>

#include "platform/wake.hpp"

namespace platform::stop_signals {

// Installs the handlers (POSIX: without SA_RESTART, so a blocking wait returns early; Windows:
// a console control handler).
void install();
// True once one of the signals arrived.
bool requested();
// What a wait includes to end as soon as a stop is requested: ready from the first request on
// (POSIX: a pipe the handler writes to; Windows: an event the handler sets). Nothing before
// install().
std::optional<wake::Waitable> waitable();
// From now on every such signal is also sent to `pid`; one that arrived before is sent at
// once. Pid 0, pids above INT_MAX and the caller's own pid are refused. On Windows a child on
// the caller's console receives the console's requests itself; one that arrived before the
// child existed ends it (TerminateProcess).
void forward_to(std::uint32_t pid);
// Stops forwarding (the child has ended).
void stop_forwarding();

}  // namespace platform::stop_signals
