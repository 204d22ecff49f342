#pragma once
// A real process to record in a perch, for the tests of what ends a recorded process and what
// leaves it alone (stop, clean-up, sign-off, orphan detection).
#include <cstdint>
#include <memory>
#include <string>

#include "platform/process_identity.hpp"

namespace testsupport {

// A child that sleeps for two minutes, ended at destruction if still running. By default it
// runs from a file named zib (zib.exe), so that it counts as a poll of this program; `as_zib`
// false makes it any other program. Constructed once it runs.
class Sleeper {
  public:
    explicit Sleeper(bool as_zib = true);
    ~Sleeper();
    Sleeper(const Sleeper&) = delete;
    Sleeper& operator=(const Sleeper&) = delete;

    std::uint32_t pid() const { return pid_; }
    // The pid as record JSON.
    std::string json() const { return std::to_string(pid_); }
    // JSON text of the child's start token, as the poll records its own; `skew` names a process
    // that held the pid at another moment.
    std::string start_json(std::int64_t skew = 0) const {
        const auto token = platform::process_identity::start_token(pid_);
        return std::to_string(static_cast<std::int64_t>(token.value_or(0)) + skew);
    }

    // Waits (20 s at most) for a child that something was to end: true once it ended by a
    // stop request (POSIX: SIGTERM; Windows, where a stop that is not honoured ends the
    // process outright: it ended at all).
    bool ended_by_request();
    // True when nobody ended it: it is still running. It is ended now.
    bool left_running();
    // Ends it now and waits for it.
    void end();

  private:
    struct Impl;  // the platform's handle on the child
    std::unique_ptr<Impl> impl_;
    std::uint32_t pid_ = 0;
};

}  // namespace testsupport
