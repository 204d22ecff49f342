#pragma once
// Loopback TCP: the listening socket of a perch, the sender's connection, and byte I/O that
// always ends by a deadline. Sockets are non-blocking throughout; every wait is a poll.
//
// One interface over POSIX sockets (loopback_posix.cpp) and Winsock (loopback_win32.cpp):
// callers hold Socket objects and never a raw descriptor.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wake.hpp"

namespace platform::loopback {

using Clock = std::chrono::steady_clock;

// Wide enough for a POSIX descriptor and a Winsock SOCKET (an unsigned pointer-sized value).
using NativeSocket = std::uintptr_t;
// -1 as a descriptor, INVALID_SOCKET as a SOCKET: the same bits.
inline constexpr NativeSocket kNoSocket = ~NativeSocket{0};

// The error text of a connect or write that ran out of time.
inline constexpr std::string_view kTimedOut = "timed out";

// An owned socket, closed on destruction.
class Socket {
  public:
    Socket() = default;
    explicit Socket(NativeSocket native) : native_(native) {}
    ~Socket() { reset(); }
    Socket(Socket&& other) noexcept : native_(other.native_) { other.native_ = kNoSocket; }
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    bool valid() const { return native_ != kNoSocket; }
    void reset();
    // For the platform layer only.
    NativeSocket native() const { return native_; }

  private:
    NativeSocket native_ = kNoSocket;
};

// A loopback socket address: 127.x.x.x or ::1, and a port other than 0.
struct Address {
    bool v6 = false;
    std::string host;
    std::uint16_t port = 0;
};

// "127.0.0.1:5000" or "[::1]:5000"; nothing for any other text or a non-loopback address.
std::optional<Address> parse_address(std::string_view text);

// A socket listening on 127.0.0.1 at a port the system chose, and that port. No other
// process can bind the same port while it listens.
struct Listening {
    Socket socket;
    std::uint16_t port = 0;
};
// Errors: "Failed to bind TCP listener: {}", "Failed to get local address: {}".
std::expected<Listening, std::string> listen_any_port();

// One connection already queued on `listening`, without waiting; an invalid socket when none is
// queued or the accept failed. The connection is non-blocking. `exhausted`, when given, tells
// whether the accept failed for want of descriptors or memory (the connection stays queued).
Socket accept_queued(const Socket& listening, bool* exhausted = nullptr);

// True when `socket` has a connection or data to read within `timeout_ms` (negative: no
// limit); a time-out, a failed poll or an invalid socket reads as not ready.
bool wait_readable(const Socket& socket, std::int32_t timeout_ms);

// One wait until `deadline` for any of `sockets` to have something to take without blocking: a
// queued connection, data, or the peer's close or reset; or for any of `also` (a stop request,
// a changed folder) to be ready, which `also_ready` then reports. `ready` gets one flag per
// socket. The number of sockets ready, 0 on time-out or when only one of `also` ended the
// wait, -1 when the wait failed or a signal ended it early.
int wait_any(std::span<const Socket* const> sockets, std::vector<bool>& ready,
             Clock::time_point deadline, std::span<const wake::Waitable> also = {},
             bool* also_ready = nullptr);

// A non-blocking connection to `address`, made within `limit`; the error says why not
// ("timed out" on expiry).
std::expected<Socket, std::string> connect(const Address& address, std::chrono::milliseconds limit);

// Writes all of `data` by `deadline`. The error says why not ("timed out" on expiry).
std::expected<void, std::string> write_all(const Socket& socket, std::string_view data,
                                           Clock::time_point deadline);

// What one read of the bytes available now gave.
struct ReadResult {
    enum class Kind { Data, WouldBlock, Closed, Failed };
    Kind kind = Kind::Failed;
    std::size_t size = 0;  // bytes read, for Data
    std::string error;     // the system's text, for Failed
};
ReadResult read_available(const Socket& socket, char* buffer, std::size_t capacity);

// How the peer ended a connection we wrote to, without sending anything back.
enum class PeerEnd {
    Closed,    // an orderly close
    Reset,     // the connection was reset: what we wrote may be unread
    TimedOut,  // still open at the deadline, silent
};
// The first byte the peer sends back, or how the connection ended before one came.
std::expected<char, PeerEnd> wait_first_byte(const Socket& socket, Clock::time_point deadline);

// Closes `socket` with a reset rather than an orderly end, so that the peer can tell that
// nothing it sent was taken (bytes it has not read yet are dropped). Leaves `socket` invalid.
void abort(Socket& socket);

}  // namespace platform::loopback
