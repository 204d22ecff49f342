// Loopback TCP on POSIX sockets.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/loopback.hpp"
#include "platform/loopback_ip.hpp"
#include "platform/loopback_sockaddr.hpp"

namespace platform::loopback {
namespace {

// strerror text for an error code that callers read from errno right after the call that failed.
std::string errno_text(int err) { return std::strerror(err); }

int fd_of(const Socket& socket) { return static_cast<int>(socket.native()); }

// A negative descriptor from socket or accept4 becomes an empty Socket, so callers test valid()
// and never the raw number.
Socket adopt(int fd) { return fd < 0 ? Socket() : Socket(static_cast<NativeSocket>(fd)); }

// One poll of `fd` for `events` until `deadline`, retried when a signal interrupts it. The
// returned events, or 0 on time-out, or -1 on failure.
int poll_until(int fd, short events, Clock::time_point deadline) {
    // An interrupted poll starts again, taking its time-out from the same deadline.
    while (true) {
        pollfd p{fd, events, 0};
        const int ready = ::poll(&p, 1, wake::timeout_ms(deadline));
        // revents may hold only POLLERR or POLLHUP; callers treat any nonzero result as "try the
        // call again", and that call reports the real error.
        if (ready > 0) return p.revents;
        if (ready == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

}  // namespace

namespace ip {

// No startup step is needed here, so the text goes straight to inet_pton.
bool is_loopback_text(bool v6, const std::string& host) { return names_this_machine(v6, host); }

}  // namespace ip

// The handle is marked empty after closing, so a second reset closes nothing.
void Socket::reset() {
    if (valid()) ::close(fd_of(*this));
    native_ = kNoSocket;
}

std::expected<Listening, std::string> listen_any_port() {
    // Close-on-exec and non-blocking are set at creation, so no child started in between inherits
    // it and accept never blocks.
    Socket sock = adopt(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!sock.valid())
        return std::unexpected(fmt::format("Failed to bind TCP listener: {}", errno_text(errno)));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname below reads back which one.
    addr.sin_port = 0;
    if (::bind(fd_of(sock), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_of(sock), SOMAXCONN) != 0)
        return std::unexpected(fmt::format("Failed to bind TCP listener: {}", errno_text(errno)));
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd_of(sock), reinterpret_cast<sockaddr*>(&local), &len) != 0)
        return std::unexpected(fmt::format("Failed to get local address: {}", errno_text(errno)));
    return Listening{std::move(sock), ntohs(local.sin_port)};
}

// exhausted is set only for a lack of descriptors, buffers or memory; an empty queue (EAGAIN on
// the non-blocking listener) returns an empty Socket with exhausted false.
Socket accept_queued(const Socket& listening, bool* exhausted) {
    if (exhausted) *exhausted = false;
    if (!listening.valid()) return Socket();
    while (true) {
        const int conn =
            ::accept4(fd_of(listening), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (conn >= 0) return adopt(conn);
        // A connection reset while it queued is skipped; the next one may be fine.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (exhausted)
            *exhausted = errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
        return Socket();
    }
}

// A negative timeout waits without end; only the readable bits count, so an error or hang-up alone
// gives false.
bool wait_readable(const Socket& socket, std::int32_t timeout_ms) {
    if (!socket.valid()) return false;
    pollfd p{fd_of(socket), POLLIN | POLLRDNORM, 0};
    const int ready = ::poll(&p, 1, timeout_ms < 0 ? -1 : timeout_ms);
    return ready > 0 && (p.revents & (POLLIN | POLLRDNORM)) != 0;
}

// Sockets come first in the poll array and the `also` handles after them, so index i below
// sockets.size() is sockets[i]. The result counts marked sockets only; 0 on time-out, -1 when poll
// fails.
int wait_any(std::span<const Socket* const> sockets, std::vector<bool>& ready,
             Clock::time_point deadline, std::span<const wake::Waitable> also, bool* also_ready) {
    ready.assign(sockets.size(), false);
    if (also_ready) *also_ready = false;
    std::vector<pollfd> fds;
    fds.reserve(sockets.size() + also.size());
    // An invalid socket is left out of the poll (a negative descriptor is ignored).
    for (const Socket* s : sockets) fds.push_back(pollfd{s->valid() ? fd_of(*s) : -1, POLLIN, 0});
    for (const wake::Waitable& w : also)
        fds.push_back(pollfd{static_cast<int>(w.native), POLLIN, 0});
    const int count = ::poll(fds.data(), fds.size(), wake::timeout_ms(deadline));
    if (count <= 0) return count < 0 ? -1 : 0;
    int marked = 0;
    for (std::size_t i = 0; i < fds.size(); ++i) {
        // Hang-up and error count too: the next read tells which.
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        // A ready handle sets only also_ready: with two sockets and one handle, a wake from the
        // handle alone returns 0 with also_ready true.
        if (i >= sockets.size()) {
            if (also_ready) *also_ready = true;
            continue;
        }
        ready[i] = true;
        ++marked;
    }
    return marked;
}

std::expected<Socket, std::string> connect(const Address& address,
                                           std::chrono::milliseconds limit) {
    const auto sa = ip::socket_address(address);
    if (!sa) return std::unexpected(std::string("not an address"));
    Socket sock =
        adopt(::socket(sa->storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!sock.valid()) return std::unexpected(errno_text(errno));
    // On the loopback a non-blocking connect can finish at once.
    if (::connect(fd_of(sock), sa->get(), static_cast<socklen_t>(sa->length)) == 0) return sock;
    if (errno != EINPROGRESS) return std::unexpected(errno_text(errno));
    const int events = poll_until(fd_of(sock), POLLOUT, Clock::now() + limit);
    if (events == 0) return std::unexpected(std::string(kTimedOut));
    if (events < 0) return std::unexpected(errno_text(errno));
    // Writable also means a failed attempt, so SO_ERROR tells whether the connection was made.
    int err = 0;
    socklen_t errlen = sizeof err;
    if (::getsockopt(fd_of(sock), SOL_SOCKET, SO_ERROR, &err, &errlen) != 0)
        return std::unexpected(errno_text(errno));
    if (err != 0) return std::unexpected(errno_text(err));
    return sock;
}

// Partial sends advance the view; when the buffer is full it waits for POLLOUT until the deadline,
// then sends the rest.
std::expected<void, std::string> write_all(const Socket& socket, std::string_view data,
                                           Clock::time_point deadline) {
    while (!data.empty()) {
        // A socket never raises SIGPIPE, whatever the process's disposition.
        const ssize_t n = ::send(fd_of(socket), data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return std::unexpected(errno_text(errno));
        const int events = poll_until(fd_of(socket), POLLOUT, deadline);
        if (events == 0) return std::unexpected(std::string(kTimedOut));
        if (events < 0) return std::unexpected(errno_text(errno));
    }
    return {};
}

// One recv: 0 bytes means the peer closed in order, EAGAIN means nothing is queued yet.
ReadResult read_available(const Socket& socket, char* buffer, std::size_t capacity) {
    while (true) {
        const ssize_t n = ::recv(fd_of(socket), buffer, capacity, 0);
        if (n > 0) return ReadResult{ReadResult::Kind::Data, static_cast<std::size_t>(n), {}};
        if (n == 0) return ReadResult{ReadResult::Kind::Closed, 0, {}};
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return ReadResult{ReadResult::Kind::WouldBlock, 0, {}};
        return ReadResult{ReadResult::Kind::Failed, 0, errno_text(errno)};
    }
}

// first_byte_now decides each answer; poll only wakes the loop, and a poll that fails ends it as
// the deadline does.
std::expected<char, PeerEnd> wait_first_byte(const Socket& socket, Clock::time_point deadline) {
    while (true) {
        if (const auto got = first_byte_now(socket)) return *got;
        if (poll_until(fd_of(socket), POLLIN, deadline) <= 0)
            return std::unexpected(PeerEnd::TimedOut);
    }
}

void abort(Socket& socket) {
    if (!socket.valid()) return;
    // Linger on with a zero time makes close drop unsent data and send a reset, so the peer sees a
    // reset rather than an orderly end.
    const linger hard{1, 0};
    ::setsockopt(fd_of(socket), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    socket.reset();
}

}  // namespace platform::loopback
