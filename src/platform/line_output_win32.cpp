// Lines on standard output, Windows: one blocking write through the C runtime (binary mode).
// An anonymous pipe cannot be asked how much room it has, nor waited on with the sockets; a
// stop request cancels the write instead.
#include <cstdio>
#include <thread>

#include "platform/line_output.hpp"
#include "platform/stop_signals.hpp"

namespace platform::line_output {

void sleep_until(std::chrono::steady_clock::time_point until) {
    std::this_thread::sleep_until(until);
}

Outcome write_line(std::string_view line, const Wait& /*wait*/,
                   const std::function<bool()>& /*stop*/) {
    const platform::stop_signals::InterruptibleWrite interruptible;
    const bool ok =
        std::fwrite(line.data(), 1, line.size(), stdout) == line.size() && std::fflush(stdout) == 0;
    if (ok) return Outcome::Written;
    std::clearerr(stdout);
    return Outcome::Failed;
}

}  // namespace platform::line_output
