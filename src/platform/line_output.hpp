#pragma once
// Lines on standard output for a long-running command whose reader may stop reading for a
// while. A line is written whole where the system lets that be known beforehand (a pipe with
// room for it), the writer's own work goes on while the reader is stalled, and a stop request
// is never held up by a reader that stopped reading.
#include <chrono>
#include <functional>
#include <string_view>

namespace platform::line_output {

enum class Outcome {
    Written,  // the whole line is out
    Stopped,  // a stop request came before anything of the line was written
    Failed,   // standard output refused the line (closed, full) before any of it was written
    Torn,     // a stop request or a failure came part-way: the reader has a piece of the line
};

// What the writer does while standard output cannot take more: waits no later than the given
// time, doing its own work meanwhile.
using Wait = std::function<void(std::chrono::steady_clock::time_point)>;

// Writes `line` (its LF included) to standard output, after anything stdio still holds. While
// standard output cannot take it, calls `wait` (short spans, longer while the stall lasts) and
// asks `stop` in between. On a POSIX pipe a line that fits the pipe (grown toward the line's
// size where the system allows) is started only once there is room for all of it, so a stop
// request while it waits tears nothing; a line already begun gets a moment to finish first.
// Windows: one blocking write; `wait` and `stop` are not used.
Outcome write_line(std::string_view line, const Wait& wait, const std::function<bool()>& stop);

// A Wait that only sleeps.
void sleep_until(std::chrono::steady_clock::time_point until);

}  // namespace platform::line_output
