// Loopback TCP on POSIX sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>

#include "common/loopback.hpp"

namespace common::loopback {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

// The limit of five characters keeps from_chars from overflowing an unsigned, and the text must be
// digits only: "8080" passes, while "65536", "80x", "+80" and "" all fail.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || p != text.data() + text.size() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// One poll of `fd` for `events` until `deadline`, retried when a signal interrupts it. The
// returned events, or 0 on time-out, or -1 on failure.
int poll_until(int fd, short events, Clock::time_point deadline) {
    // Each pass asks poll_timeout again, so an interrupted wait resumes with what is left and
    // never runs past `deadline`.
    while (true) {
        pollfd p{fd, events, 0};
        const int ready = ::poll(&p, 1, poll_timeout(deadline));
        if (ready > 0) return p.revents;
        if (ready == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

}  // namespace

// The self-check matters: without it, reset would close this descriptor and then copy back the -1
// it left.
Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

// Setting -1 after closing keeps a second reset, or a later move into this object, from closing
// the number again.
void Socket::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Example: with 1.2 ms left this gives 2. A deadline that has passed gives 0, which makes poll
// only check.
std::int32_t poll_timeout(Clock::time_point deadline) {
    const auto now = Clock::now();
    if (deadline <= now) return 0;
    // Rounded up, so that a wait never ends a fraction early and spins.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    return static_cast<std::int32_t>(std::min<std::int64_t>(ms, INT32_MAX));
}

std::optional<Address> parse_address(std::string_view text) {
    Address addr;
    std::string_view host, port;
    if (text.starts_with("[")) {
        const auto close = text.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        // The host is the text between the leading '[' and "]:".
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        in6_addr a6{};
        // inet_pton needs a terminated string, so the view is copied.
        if (::inet_pton(AF_INET6, std::string(host).c_str(), &a6) != 1) return std::nullopt;
        if (!IN6_IS_ADDR_LOOPBACK(&a6)) return std::nullopt;
        addr.v6 = true;
    } else {
        // The split is at the last colon. A bare "::1:80" therefore gives the host "::1", which
        // fails the IPv4 parse below.
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        in_addr a4{};
        if (::inet_pton(AF_INET, std::string(host).c_str(), &a4) != 1) return std::nullopt;
        if ((ntohl(a4.s_addr) >> 24) != 127) return std::nullopt;
    }
    const auto p = parse_port(port);
    if (!p || *p == 0) return std::nullopt;
    addr.host = std::string(host);
    addr.port = *p;
    return addr;
}

// Port 0 lets the system choose one, and getsockname reads back the choice. The socket is
// non-blocking, so accept_queued never waits on it.
std::expected<Listening, std::string> listen_any_port() {
    Socket sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!sock.valid())
        return std::unexpected(fmt::format("Failed to bind TCP listener: {}", errno_text(errno)));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(sock.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(sock.fd(), SOMAXCONN) != 0)
        return std::unexpected(fmt::format("Failed to bind TCP listener: {}", errno_text(errno)));
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(sock.fd(), reinterpret_cast<sockaddr*>(&local), &len) != 0)
        return std::unexpected(fmt::format("Failed to get local address: {}", errno_text(errno)));
    return Listening{std::move(sock), ntohs(local.sin_port)};
}

// Returns an invalid Socket when nothing is queued or the accept fails. Accepted connections are
// also non-blocking and close-on-exec, as the read and write helpers here expect.
Socket accept_queued(const Socket& listening) {
    while (true) {
        const int conn = ::accept4(listening.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (conn >= 0) return Socket(conn);
        // A connection reset while it queued is skipped; the next one may be fine.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return Socket();
    }
}

// A negative timeout waits without limit. Any failure of poll, or readiness without input, counts
// as not readable.
bool wait_readable(int fd, std::int32_t timeout_ms) {
    pollfd p{fd, POLLIN | POLLRDNORM, 0};
    const int ready = ::poll(&p, 1, timeout_ms < 0 ? -1 : timeout_ms);
    return ready > 0 && (p.revents & (POLLIN | POLLRDNORM)) != 0;
}

// The connect is non-blocking. An immediate success returns at once; EINPROGRESS waits for
// writability for up to `limit`, and SO_ERROR then gives the real outcome, such as "Connection
// refused" when nothing listens on the port.
std::expected<Socket, std::string> connect(const Address& address,
                                           std::chrono::milliseconds limit) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (address.v6) {
        auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
        sa->sin6_family = AF_INET6;
        sa->sin6_port = htons(address.port);
        // The host is parsed again here, so an Address not made by parse_address can still fail
        // with "not an address".
        if (::inet_pton(AF_INET6, address.host.c_str(), &sa->sin6_addr) != 1)
            return std::unexpected(std::string("not an address"));
        len = sizeof *sa;
    } else {
        auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
        sa->sin_family = AF_INET;
        sa->sin_port = htons(address.port);
        if (::inet_pton(AF_INET, address.host.c_str(), &sa->sin_addr) != 1)
            return std::unexpected(std::string("not an address"));
        len = sizeof *sa;
    }
    Socket sock(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!sock.valid()) return std::unexpected(errno_text(errno));
    if (::connect(sock.fd(), reinterpret_cast<sockaddr*>(&ss), len) == 0) return sock;
    if (errno != EINPROGRESS) return std::unexpected(errno_text(errno));
    const int events = poll_until(sock.fd(), POLLOUT, Clock::now() + limit);
    if (events == 0) return std::unexpected(std::string("timed out"));
    if (events < 0) return std::unexpected(errno_text(errno));
    int err = 0;
    socklen_t errlen = sizeof err;
    if (::getsockopt(sock.fd(), SOL_SOCKET, SO_ERROR, &err, &errlen) != 0)
        return std::unexpected(errno_text(errno));
    // The error comes from the socket's pending error `err`, not from errno, which getsockopt left
    // untouched on success.
    if (err != 0) return std::unexpected(errno_text(err));
    return sock;
}

// `deadline` bounds the whole write, not each send. Partial sends advance the view, and a full
// send buffer waits for writability until then.
std::expected<void, std::string> write_all(const Socket& socket, std::string_view data,
                                           Clock::time_point deadline) {
    while (!data.empty()) {
        // A socket never raises SIGPIPE, whatever the process's disposition.
        const ssize_t n = ::send(socket.fd(), data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return std::unexpected(errno_text(errno));
        // Reached on EAGAIN or EWOULDBLOCK, and also when send returns 0.
        const int events = poll_until(socket.fd(), POLLOUT, deadline);
        if (events == 0) return std::unexpected(std::string("timed out"));
        if (events < 0) return std::unexpected(errno_text(errno));
    }
    return {};
}

// Makes one recv, repeated only on EINTR. Data carries the byte count, Closed means the peer ended
// the stream, WouldBlock means nothing is there yet, and Failed covers any other error.
ReadResult read_available(const Socket& socket, char* buffer, std::size_t capacity) {
    while (true) {
        const ssize_t n = ::recv(socket.fd(), buffer, capacity, 0);
        if (n > 0) return ReadResult{ReadResult::Kind::Data, static_cast<std::size_t>(n)};
        if (n == 0) return ReadResult{ReadResult::Kind::Closed, 0};
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return ReadResult{ReadResult::Kind::WouldBlock, 0};
        return ReadResult{ReadResult::Kind::Failed, 0};
    }
}

// Reads and discards whatever the peer still sends until it closes. Closed means an orderly end
// and Reset a read error. TimedOut means the deadline passed, and a failed poll is reported the
// same way.
PeerEnd wait_peer_end(const Socket& socket, Clock::time_point deadline) {
    char buffer[512];
    while (true) {
        const ReadResult r = read_available(socket, buffer, sizeof buffer);
        switch (r.kind) {
            case ReadResult::Kind::Closed:
                return PeerEnd::Closed;
            case ReadResult::Kind::Failed:
                return PeerEnd::Reset;
            case ReadResult::Kind::Data:
                // Data keeps reading without polling, which drains the buffer before waiting.
                continue;
            case ReadResult::Kind::WouldBlock:
                break;
        }
        const int events = poll_until(socket.fd(), POLLIN, deadline);
        if (events == 0) return PeerEnd::TimedOut;
        if (events < 0) return PeerEnd::TimedOut;
    }
}

}  // namespace common::loopback
