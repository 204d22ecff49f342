#pragma once
// The one way the program stops with a message: main catches Stop, prints its text to
// standard error and exits 1. Callers that must contain failures catch it and go on.
#include <expected>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace base {

struct Stop : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Throws Stop{message}.
[[noreturn]] inline void stop(const std::string& message) { throw Stop{message}; }

// Runs `fn`; a Stop it throws becomes the error value holding its message. For callers that
// must go on (long-lived loops, delivery): one failed step is reported, not the end.
template <typename Fn>
auto contain_stop(Fn&& fn) -> std::expected<std::invoke_result_t<Fn>, std::string> {
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<Fn>>) {
            std::forward<Fn>(fn)();
            return {};
        } else {
            return std::forward<Fn>(fn)();
        }
    } catch (const Stop& stop) {
        return std::unexpected(std::string(stop.what()));
    }
}

}  // namespace base
