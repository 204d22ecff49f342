#pragma once
// SIGTERM, SIGINT and SIGHUP (how sessions and `stop` end a long-running command) only raise
// a flag, so the command leaves its loop and tears down exactly as when it ends by itself.
// A command that has handed its work to a child passes the signals on to it instead.
// On Windows, which has no signals, the requests are the console's (Ctrl+C, Ctrl+Break, the
// console closing, log-off and shut-down) and a stop request from another process: an event
// named after this process's id, which request_stop sets.
#include <chrono>
#include <cstdint>
#include <optional>

#include "platform/wake.hpp"

namespace platform::stop_signals {

// Installs the handlers (POSIX: without SA_RESTART, so a blocking wait returns early; Windows:
// a console control handler, and the stop-request event with a thread that waits on it).
void install();
// True once one of the signals arrived.
bool requested();
// What a wait includes to end as soon as a stop is requested: ready from the first request on
// (POSIX: a pipe the handler writes to; Windows: an event the handler sets). Nothing before
// install().
std::optional<wake::Waitable> waitable();
// From now on every such signal is also sent to `pid`; one that arrived before is sent at
// once. Pid 0, pids above INT_MAX and the caller's own pid are refused. On Windows a child on
// the caller's console receives the console's requests itself, and a stop request is passed
// on as one, asked again while the child has not yet installed its handlers; a child that
// still cannot be asked after kTeardownGrace is ended (TerminateProcess).
void forward_to(std::uint32_t pid);
// Stops forwarding (the child has ended).
void stop_forwarding();

// Held around a write to standard output, which blocks for as long as its reader does not
// read: a stop request that comes meanwhile makes the write fail instead, so the command still
// tears down. POSIX: the signal interrupts the write already; Windows: the request cancels the
// installing thread's synchronous I/O while one of these is held there.
class InterruptibleWrite {
  public:
    InterruptibleWrite();
    ~InterruptibleWrite();
    InterruptibleWrite(const InterruptibleWrite&) = delete;
    InterruptibleWrite& operator=(const InterruptibleWrite&) = delete;
};

// Asks `pid` to stop as its own handlers hear it (POSIX: SIGTERM; Windows: its stop-request
// event). False when it could not be asked: a refused pid (as for platform::spawn::terminate_pid)
// or, on Windows, a process that installed no handlers.
bool request_stop(std::uint32_t pid);

// Ends `pid` so that it can tear down first: asks it (request_stop), gives it up to `grace` to
// end, and only then ends it outright (platform::spawn::terminate_pid). POSIX: the request is
// SIGTERM, after which the process is left to end in its own time; Windows: a process that
// cannot be asked is ended at once. Refused pids are never touched.
void stop_process(std::uint32_t pid, std::chrono::milliseconds grace);

// How long `stop` and clean-up give a poll to tear down (its queued frames into the spool, its
// record marked) before ending it.
inline constexpr std::chrono::milliseconds kTeardownGrace{5000};

}  // namespace platform::stop_signals
