#pragma once
// The one way the program stops with a message: main catches Stop, prints its text to
// standard error and exits 1. Callers that must contain failures catch it and go on.
#include <stdexcept>
#include <string>

namespace common {

struct Stop : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Throws Stop{message}.
[[noreturn]] inline void stop(const std::string& message) { throw Stop{message}; }

}  // namespace common
