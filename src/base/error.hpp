#pragma once
// The one way the program stops with a message: main turns a Stop into its text on standard
// error and exit status 1. Callers that must go on meet it through contain_stop.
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

}  // namespace base
