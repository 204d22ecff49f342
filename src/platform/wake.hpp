#pragma once
// What a wait can end on besides time: a descriptor that turns readable (POSIX) or a handle
// that turns signalled (Windows). A stop request, a change in a watched folder and the end of
// a process each offer one; the loopback wait takes them beside its sockets.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace platform::wake {

using Clock = std::chrono::steady_clock;

// A descriptor (POSIX) or a HANDLE (Windows), not owned.
struct Waitable {
    std::uintptr_t native = 0;
};

// An owned descriptor or handle, closed on destruction.
class Handle {
  public:
    // -1 as a descriptor, INVALID_HANDLE_VALUE as a HANDLE: the same bits.
    static constexpr std::uintptr_t kNone = ~std::uintptr_t{0};

    Handle() = default;
    explicit Handle(std::uintptr_t native) : native_(native) {}
    ~Handle() { reset(); }
    Handle(Handle&& other) noexcept : native_(other.native_) { other.native_ = kNone; }
    Handle& operator=(Handle&& other) noexcept;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    bool valid() const { return native_ != kNone; }
    std::uintptr_t native() const { return native_; }
    Waitable waitable() const { return Waitable{native_}; }
    void reset();

  private:
    std::uintptr_t native_ = kNone;
};

// Milliseconds from now until `deadline` for a system wait: 0 once passed, rounded up (so a
// wait never ends a fraction early and spins), capped at INT32_MAX.
std::int32_t timeout_ms(Clock::time_point deadline);

// Waits until one of `what` is ready or `deadline` passes. The index of the first one ready, or
// nothing on time-out, on failure and when a signal ended the wait early.
std::optional<std::size_t> wait(std::span<const Waitable> what, Clock::time_point deadline);

// A handle that turns ready once the process `pid` has ended; nothing when the system cannot
// watch it (no such process, or no such service). Pid 0, pids above INT_MAX and the caller's own
// pid are refused.
std::optional<Handle> process_end(std::uint32_t pid);

}  // namespace platform::wake
