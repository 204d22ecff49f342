// Loopback TCP on Winsock.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>
// clang-format on

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <mutex>

#include "platform/loopback.hpp"
#include "platform/loopback_ip.hpp"
#include "platform/loopback_sockaddr.hpp"
#include "platform/this_process.hpp"

namespace platform::loopback {
namespace {

SOCKET sock_of(const Socket& socket) { return static_cast<SOCKET>(socket.native()); }

std::string error_text(int err) {
    std::string text = platform::this_process::error_text(static_cast<unsigned long>(err));
    // Some systems (Wine among them) have no words for a few Winsock codes: the number at
    // least says which.
    if (text.empty() || text.starts_with("Unknown error"))
        text = fmt::format("Winsock error {}", err);
    return text;
}

std::string last_error_text() { return error_text(::WSAGetLastError()); }

// Winsock is started once per process and left running until the process ends. False when it
// cannot start; every socket call then fails with its own error.
bool started() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] {
        WSADATA data;
        ok = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    });
    return ok;
}

// A stream socket that children do not inherit, in non-blocking mode.
Socket new_socket(int family) {
    if (!started()) return Socket();
    const SOCKET s = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                  WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return Socket();
    Socket sock(static_cast<NativeSocket>(s));
    u_long on = 1;
    if (::ioctlsocket(s, FIONBIO, &on) != 0) return Socket();
    return sock;
}

// One WSAPoll of one socket for `events` until `deadline`. The returned events, 0 on time-out,
// -1 on failure.
int poll_until(SOCKET s, short events, Clock::time_point deadline) {
    WSAPOLLFD p{s, events, 0};
    const int ready = ::WSAPoll(&p, 1, wake::timeout_ms(deadline));
    if (ready > 0) return p.revents;
    return ready == 0 ? 0 : -1;
}

bool would_block(int err) { return err == WSAEWOULDBLOCK || err == WSAEINPROGRESS; }

}  // namespace

namespace ip {

bool is_loopback_text(bool v6, const std::string& host) {
    if (!started()) return false;
    return names_this_machine(v6, host);
}

}  // namespace ip

void Socket::reset() {
    if (valid()) ::closesocket(sock_of(*this));
    native_ = kNoSocket;
}

std::expected<Listening, std::string> listen_any_port() {
    Socket sock = new_socket(AF_INET);
    if (!sock.valid())
        return std::unexpected(fmt::format("Failed to bind TCP listener: {}", last_error_text()));
    // Without it another program could bind the same port and take the perch's mail.
    BOOL exclusive = TRUE;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::setsockopt(sock_of(sock), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                     reinterpret_cast<const char*>(&exclusive), sizeof exclusive) != 0 ||
        ::bind(sock_of(sock), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(sock_of(sock), SOMAXCONN) != 0)
        return std::unexpected(fmt::format("Failed to bind TCP listener: {}", last_error_text()));
    sockaddr_in local{};
    int len = sizeof local;
    if (::getsockname(sock_of(sock), reinterpret_cast<sockaddr*>(&local), &len) != 0)
        return std::unexpected(fmt::format("Failed to get local address: {}", last_error_text()));
    return Listening{std::move(sock), ntohs(local.sin_port)};
}

Socket accept_queued(const Socket& listening, bool* exhausted) {
    if (exhausted) *exhausted = false;
    if (!listening.valid()) return Socket();
    while (true) {
        const SOCKET conn = ::accept(sock_of(listening), nullptr, nullptr);
        if (conn == INVALID_SOCKET) {
            const int error = ::WSAGetLastError();
            // A connection reset while it queued is skipped; the next one may be fine.
            if (error == WSAECONNRESET) continue;
            if (exhausted) *exhausted = error == WSAEMFILE || error == WSAENOBUFS;
            return Socket();
        }
        Socket sock(static_cast<NativeSocket>(conn));
        // The accepted socket is set up like every other: not inherited, non-blocking.
        ::SetHandleInformation(reinterpret_cast<HANDLE>(conn), HANDLE_FLAG_INHERIT, 0);
        u_long on = 1;
        if (::ioctlsocket(conn, FIONBIO, &on) != 0) return Socket();
        return sock;
    }
}

bool wait_readable(const Socket& socket, std::int32_t timeout_ms) {
    if (!socket.valid()) return false;
    WSAPOLLFD p{sock_of(socket), POLLRDNORM, 0};
    const int ready = ::WSAPoll(&p, 1, timeout_ms < 0 ? -1 : timeout_ms);
    return ready > 0 && (p.revents & POLLRDNORM) != 0;
}

namespace {

// The wait of wait_any when it includes handles: WSAPoll takes only sockets, so every socket
// signals one event, waited for beside the handles; a WSAPoll that does not wait then tells
// which socket is ready. Returns WSAPoll's count.
int wait_with_handles(std::vector<WSAPOLLFD>& fds, std::span<const wake::Waitable> also,
                      Clock::time_point deadline, bool& also_fired) {
    also_fired = false;
    const WSAEVENT event = ::WSACreateEvent();
    if (event == WSA_INVALID_EVENT) return -1;
    const auto n = static_cast<ULONG>(fds.size());
    for (const WSAPOLLFD& f : fds) ::WSAEventSelect(f.fd, event, FD_ACCEPT | FD_READ | FD_CLOSE);
    // What is ready already would not signal the event again.
    int count = n == 0 ? 0 : ::WSAPoll(fds.data(), n, 0);
    if (count == 0) {
        std::vector<wake::Waitable> handles{
            wake::Waitable{reinterpret_cast<std::uintptr_t>(event)}};
        handles.insert(handles.end(), also.begin(), also.end());
        (void)wake::wait(handles, deadline);
        count = n == 0 ? 0 : ::WSAPoll(fds.data(), n, 0);
    }
    for (const wake::Waitable& w : also)
        if (::WaitForSingleObject(reinterpret_cast<HANDLE>(w.native), 0) == WAIT_OBJECT_0)
            also_fired = true;
    // Back to plain non-blocking sockets.
    for (const WSAPOLLFD& f : fds) ::WSAEventSelect(f.fd, nullptr, 0);
    ::WSACloseEvent(event);
    return count;
}

}  // namespace

int wait_any(std::span<const Socket* const> sockets, std::vector<bool>& ready,
             Clock::time_point deadline, std::span<const wake::Waitable> also, bool* also_ready) {
    ready.assign(sockets.size(), false);
    if (also_ready) *also_ready = false;
    std::vector<WSAPOLLFD> fds;
    std::vector<std::size_t> index;
    fds.reserve(sockets.size());
    index.reserve(sockets.size());
    for (std::size_t i = 0; i < sockets.size(); ++i) {
        if (!sockets[i]->valid()) continue;
        fds.push_back(WSAPOLLFD{sock_of(*sockets[i]), POLLRDNORM, 0});
        index.push_back(i);
    }
    int count = 0;
    if (!also.empty()) {
        bool fired = false;
        count = wait_with_handles(fds, also, deadline, fired);
        if (also_ready) *also_ready = fired;
    } else if (fds.empty()) {
        // WSAPoll refuses an empty set: wait out the time alone.
        ::Sleep(static_cast<DWORD>(wake::timeout_ms(deadline)));
        return 0;
    } else {
        count = ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), wake::timeout_ms(deadline));
    }
    if (count <= 0) return count < 0 ? -1 : 0;
    int marked = 0;
    for (std::size_t k = 0; k < fds.size(); ++k) {
        // Hang-up and error count too: the next read tells which.
        if (fds[k].revents != 0) {
            ready[index[k]] = true;
            ++marked;
        }
    }
    return marked;
}

std::expected<Socket, std::string> connect(const Address& address,
                                           std::chrono::milliseconds limit) {
    if (!started()) return std::unexpected(last_error_text());
    const auto sa = ip::socket_address(address);
    if (!sa) return std::unexpected(std::string("not an address"));
    Socket sock = new_socket(sa->storage.ss_family);
    if (!sock.valid()) return std::unexpected(last_error_text());
    // Windows answers a refused connect with SYN retries, about two seconds even on the
    // loopback; without them a port nobody listens on is refused at once. Systems that lack
    // the option keep their default.
    TCP_INITIAL_RTO_PARAMETERS rto{TCP_INITIAL_RTO_UNSPECIFIED_RTT,
                                   TCP_INITIAL_RTO_NO_SYN_RETRANSMISSIONS};
    DWORD returned = 0;
    (void)::WSAIoctl(sock_of(sock), SIO_TCP_INITIAL_RTO, &rto, sizeof rto, nullptr, 0, &returned,
                     nullptr, nullptr);
    if (::connect(sock_of(sock), sa->get(), sa->length) == 0) return sock;
    if (!would_block(::WSAGetLastError())) return std::unexpected(last_error_text());
    // select, not WSAPoll: older WSAPoll never reports a refused connection.
    const auto deadline = Clock::now() + limit;
    while (true) {
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(sock_of(sock), &writable);
        FD_SET(sock_of(sock), &failed);
        const std::int32_t ms = wake::timeout_ms(deadline);
        timeval tv{ms / 1000, (ms % 1000) * 1000};
        const int n = ::select(0, nullptr, &writable, &failed, &tv);
        if (n == SOCKET_ERROR) return std::unexpected(last_error_text());
        if (n == 0) {
            if (Clock::now() < deadline) continue;
            return std::unexpected(std::string(kTimedOut));
        }
        if (FD_ISSET(sock_of(sock), &failed)) {
            int err = 0;
            int errlen = sizeof err;
            if (::getsockopt(sock_of(sock), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err),
                             &errlen) != 0)
                return std::unexpected(last_error_text());
            return std::unexpected(error_text(err != 0 ? err : WSAECONNREFUSED));
        }
        return sock;
    }
}

std::expected<void, std::string> write_all(const Socket& socket, std::string_view data,
                                           Clock::time_point deadline) {
    while (!data.empty()) {
        const int chunk = static_cast<int>(std::min<std::size_t>(data.size(), INT_MAX));
        const int n = ::send(sock_of(socket), data.data(), chunk, 0);
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n == SOCKET_ERROR && !would_block(::WSAGetLastError()))
            return std::unexpected(last_error_text());
        const int events = poll_until(sock_of(socket), POLLWRNORM, deadline);
        if (events == 0) return std::unexpected(std::string(kTimedOut));
        if (events < 0) return std::unexpected(last_error_text());
    }
    return {};
}

ReadResult read_available(const Socket& socket, char* buffer, std::size_t capacity) {
    const int want = static_cast<int>(std::min<std::size_t>(capacity, INT_MAX));
    const int n = ::recv(sock_of(socket), buffer, want, 0);
    if (n > 0) return ReadResult{ReadResult::Kind::Data, static_cast<std::size_t>(n), {}};
    if (n == 0) return ReadResult{ReadResult::Kind::Closed, 0, {}};
    const int err = ::WSAGetLastError();
    if (would_block(err)) return ReadResult{ReadResult::Kind::WouldBlock, 0, {}};
    // WSAECONNRESET and WSAECONNABORTED among them: the peer reset the connection.
    return ReadResult{ReadResult::Kind::Failed, 0, error_text(err)};
}

std::expected<char, PeerEnd> wait_first_byte(const Socket& socket, Clock::time_point deadline) {
    while (true) {
        if (const auto got = first_byte_now(socket)) return *got;
        const int events = poll_until(sock_of(socket), POLLRDNORM, deadline);
        if (events <= 0) return std::unexpected(PeerEnd::TimedOut);
        // A reset that comes in during the wait shows as an error event; the read after it may
        // see no more than an end (Wine's does), so the event decides.
        if ((events & POLLERR) != 0) return std::unexpected(PeerEnd::Reset);
    }
}

void abort(Socket& socket) {
    if (!socket.valid()) return;
    const linger hard{1, 0};
    ::setsockopt(sock_of(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard),
                 sizeof hard);
    socket.reset();
}

}  // namespace platform::loopback
