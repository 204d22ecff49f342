#pragma once
// Loopback TCP peers for the frame, listener and delivery tests, on the program's own socket
// layer so that they run wherever it does.
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "platform/loopback.hpp"

namespace loopback_peer {

using platform::loopback::Socket;
using Clock = std::chrono::steady_clock;

// A connection to 127.0.0.1:port, or throws.
inline Socket connect_to(std::uint16_t port) {
    auto sock = platform::loopback::connect({false, "127.0.0.1", port}, std::chrono::seconds(20));
    if (!sock) throw std::runtime_error("connect failed: " + sock.error());
    return std::move(*sock);
}

// Writes all bytes or throws.
inline void send_all(const Socket& socket, const std::string& bytes) {
    if (auto r =
            platform::loopback::write_all(socket, bytes, Clock::now() + std::chrono::seconds(60));
        !r)
        throw std::runtime_error("send failed: " + r.error());
}

// A connected pair over a real loopback socket: `writer` is the connecting end.
struct Pair {
    Socket writer;
    Socket reader;
};

inline Pair make_pair() {
    auto listening = platform::loopback::listen_any_port();
    if (!listening) throw std::runtime_error(listening.error());
    Pair pair;
    pair.writer = connect_to(listening->port);
    if (!platform::loopback::wait_readable(listening->socket, 20000))
        throw std::runtime_error("no connection to accept");
    pair.reader = platform::loopback::accept_queued(listening->socket);
    if (!pair.reader.valid()) throw std::runtime_error("accept failed");
    return pair;
}

// A 4-byte big-endian length header.
inline std::string header(std::uint32_t n) {
    return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                       static_cast<char>(n >> 8), static_cast<char>(n)};
}

// Everything the peer wrote until it closed its end (or reset it, or a minute passed).
inline std::string drain(const Socket& socket) {
    std::string out;
    char buf[65536];
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < until) {
        const auto r = platform::loopback::read_available(socket, buf, sizeof buf);
        if (r.kind == platform::loopback::ReadResult::Kind::Data) {
            out.append(buf, r.size);
        } else if (r.kind == platform::loopback::ReadResult::Kind::WouldBlock) {
            platform::loopback::wait_readable(socket, 1000);
        } else {
            break;
        }
    }
    return out;
}

// True while the peer has neither sent anything nor ended the connection.
inline bool still_open(const Socket& socket) {
    char c;
    return platform::loopback::read_available(socket, &c, 1).kind ==
           platform::loopback::ReadResult::Kind::WouldBlock;
}

}  // namespace loopback_peer
