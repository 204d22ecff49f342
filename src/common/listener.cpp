#include "common/listener.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "common/error.hpp"
#include "common/id_validate.hpp"
#include "common/protocol.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/types.hpp"
#include "common/zibery.hpp"

namespace common::listener {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A connection that stays silent this long after it is accepted gives no message; the accept
// time-out lengthens it.
constexpr milliseconds kMinReadWindow{1000};
// At teardown each queued connection gets this long to deliver its frame, and no connection
// is taken once the whole drain has run this long.
constexpr milliseconds kTeardownReadWindow{1000};
constexpr milliseconds kTeardownBudget{5000};

std::string errno_text() { return std::strerror(errno); }

void close_fd(int fd) {
    if (fd >= 0) ::close(fd);
}

// Reads one frame from an accepted connection within `deadline` and closes it.
std::optional<std::string> read_and_close(int conn, steady_clock::time_point deadline) {
    auto text = protocol::read_message(conn, deadline);
    close_fd(conn);
    if (!text) return std::nullopt;
    return std::move(*text);
}

// Accepts one queued connection without waiting; -1 when none is queued or accept fails.
int accept_now(int socket) {
    while (true) {
        const int conn = ::accept4(socket, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn >= 0) return conn;
        // A connection reset while it queued is skipped; the next one may be fine.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return -1;
    }
}

}  // namespace

Listener::Listener(std::string id, fs::path zibery_dir, fs::path info_path, int socket,
                   std::uint16_t port, std::uint32_t accept_timeout_ms)
    : id_(std::move(id)),
      zibery_dir_(std::move(zibery_dir)),
      info_path_(std::move(info_path)),
      socket_(socket),
      port_(port),
      accept_timeout_ms_(accept_timeout_ms) {}

Listener::Listener(Listener&& other) noexcept
    : id_(std::move(other.id_)),
      zibery_dir_(std::move(other.zibery_dir_)),
      info_path_(std::move(other.info_path_)),
      socket_(other.socket_),
      port_(other.port_),
      accept_timeout_ms_(other.accept_timeout_ms_),
      released_(other.released_),
      shut_down_(other.shut_down_) {
    other.socket_ = -1;
    other.shut_down_ = true;
}

Listener::~Listener() { shutdown(); }

std::expected<Listener, std::string> Listener::bind(std::string_view id,
                                                    milliseconds accept_timeout) {
    if (auto valid = id_validate::validate_agent_id(id); !valid)
        return std::unexpected(valid.error().message());
    fs::path zibery_dir = zibery::zibery_dir();
    fs::path info_path = zibery::info_file(id);

    // Non-blocking, so that an accept after a readiness report never blocks (the connection
    // may have gone meanwhile) and the teardown can take what is queued without waiting.
    const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (sock < 0)
        return std::unexpected(fmt::format("Failed to bind TCP listener: {}", errno_text()));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(sock, SOMAXCONN) != 0) {
        const std::string err = errno_text();
        close_fd(sock);
        return std::unexpected(fmt::format("Failed to bind TCP listener: {}", err));
    }

    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(sock, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
        const std::string err = errno_text();
        close_fd(sock);
        return std::unexpected(fmt::format("Failed to get local address: {}", err));
    }
    char host[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &local.sin_addr, host, sizeof host);
    const std::uint16_t port = ntohs(local.sin_port);

    if (auto r = registry::register_address(id, fmt::format("{}:{}", host, port), zibery_dir); !r) {
        close_fd(sock);
        return std::unexpected(fmt::format("Failed to register address: {}", r.error().message));
    }

    const auto ms = std::clamp<std::int64_t>(accept_timeout.count(), 0, INT32_MAX);
    return Listener(std::string(id), std::move(zibery_dir), std::move(info_path), sock, port,
                    static_cast<std::uint32_t>(ms));
}

std::string Listener::address() const { return fmt::format("127.0.0.1:{}", port_); }

std::optional<std::string> Listener::accept_blocking_until(steady_clock::time_point deadline) {
    if (socket_ < 0) return std::nullopt;
    const auto now = steady_clock::now();
    const std::int64_t remaining =
        deadline <= now ? 0 : std::chrono::duration_cast<milliseconds>(deadline - now).count();
    const std::int64_t wait = std::max<std::int64_t>(
        0, std::min<std::int64_t>({remaining, INT32_MAX, accept_timeout_ms_}));
    if (!wait_readable(socket_, static_cast<std::int32_t>(wait))) return std::nullopt;
    const int conn = accept_now(socket_);
    if (conn < 0) return std::nullopt;
    return read_connection(conn);
}

std::optional<std::string> Listener::read_connection(int conn) const {
    const milliseconds window = std::max(milliseconds(accept_timeout_ms_), kMinReadWindow);
    return read_and_close(conn, steady_clock::now() + window);
}

void Listener::spool_queued_connections() {
    const auto stop_accepting = steady_clock::now() + kTeardownBudget;
    while (steady_clock::now() < stop_accepting) {
        const int conn = accept_now(socket_);
        if (conn < 0) return;
        auto text = read_and_close(conn, steady_clock::now() + kTeardownReadWindow);
        if (!text) continue;
        const protocol::Message msg = protocol::split_wire_text(*text);
        try {
            if (auto r = spool::spool_message(id_, msg.from, msg.body, zibery_dir_); !r) {
                std::fprintf(stderr, "zib: could not keep a message for %s: %s\n", id_.c_str(),
                             r.error().message.c_str());
            }
        } catch (const Stop& stop) {
            // Runs from the destructor too: a stop must not escape it.
            std::fprintf(stderr, "zib: could not keep a message for %s: %s\n", id_.c_str(),
                         stop.what());
        }
    }
}

void Listener::shutdown() {
    if (shut_down_) return;
    shut_down_ = true;
    if (!released_) {
        // Unregister first so that no new sender picks this address; then nothing that a
        // sender has already written is dropped with the socket.
        (void)registry::unregister_if_pid(id_, static_cast<std::uint32_t>(::getpid()), zibery_dir_);
        spool_queued_connections();
        mark_info_pid_busy(info_path_);
    }
    close_fd(socket_);
    socket_ = -1;
}

bool wait_readable(int socket, std::int32_t timeout_ms) {
    pollfd p{socket, POLLIN | POLLRDNORM, 0};
    const int ready = ::poll(&p, 1, timeout_ms < 0 ? -1 : timeout_ms);
    return ready > 0 && (p.revents & (POLLIN | POLLRDNORM)) != 0;
}

void mark_info_pid_busy(const fs::path& info_path) {
    auto info = types::read_info(info_path);
    // A record that names another process belongs to a newer poll of the perch: leave it.
    if (!info || info->pid.number() != static_cast<std::uint32_t>(::getpid())) return;
    info->pid = types::PidValue::Text("BUSY");
    (void)types::write_info(info_path, *info);
}

}  // namespace common::listener
