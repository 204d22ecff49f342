#pragma once
// The one way the program stops with a message: main turns a Stop into its text on standard
// error and exit status 1. Callers that must go on meet it through contain_stop.
#include <exception>
#include <expected>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "base/exit_status.hpp"

namespace base {

struct Stop : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Throws Stop{message}.
[[noreturn]] inline void stop(const std::string& message) { throw Stop{message}; }

namespace detail {
template <typename T>
struct StopContained {
    using type = std::expected<T, std::string>;
};
// A function that already answers with a text error keeps its own type: a Stop is one more
// error of it.
template <typename T>
struct StopContained<std::expected<T, std::string>> {
    using type = std::expected<T, std::string>;
};
}  // namespace detail

// Runs `fn`; a Stop it throws becomes the error value holding its message. The one way a caller
// that must go on (long-lived loops, delivery, a destructor) meets a Stop: one failed step is
// reported, not the end. A function returning std::expected<T, std::string> gives that type
// back; any other result R comes as std::expected<R, std::string>.
template <typename Fn>
auto contain_stop(Fn&& fn) -> typename detail::StopContained<std::invoke_result_t<Fn>>::type {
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

// How the whole program ended: its exit status and the line for standard error, if any.
struct Ending {
    int status = 0;
    std::optional<std::string> message;
};

// Runs the program's body `fn` (returning its exit status) so that nothing escapes it: a Stop
// ends with its message and status 1; any other exception is a fault of the program, told as
// "internal error: " and what it says, with status 70 (EX_SOFTWARE), rather than an abort.
template <typename Fn>
Ending run_to_end(Fn&& fn) {
    try {
        return {std::forward<Fn>(fn)(), std::nullopt};
    } catch (const Stop& stop) {
        return {1, stop.what()};
    } catch (const std::exception& fault) {
        return {exit_status::kSoftware, std::string("internal error: ") + fault.what()};
    } catch (...) {
        return {exit_status::kSoftware, "internal error: an exception of unknown type"};
    }
}

}  // namespace base
