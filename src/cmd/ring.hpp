#pragma once
// `ring` (alias `ask`): send a message and wait for the target's answer.
#include <string>

namespace cmd::ring {

// How long ring waits for the answer.
inline constexpr int kRingWaitSecs = 120;

// Sends the body from standard input to TARGET as FROM, then prints the first message from
// TARGET that reaches FROM (live or spooled) as one event line. When a poll of FROM runs, the
// answer is that poll's to show and ring only sends. Returns the exit status: 1 on a refused id
// or body, a failed send, a time-out or a failure to show the answer (which then waits in
// FROM's spool). The grammar shows FROM as optional; a command line without it is a usage
// error before this runs.
int run_ring(const std::string& target, const std::string& from);

}  // namespace cmd::ring
