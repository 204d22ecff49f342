#pragma once
// Raw loopback TCP peers for the frame and listener tests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace socket_peer {

// An owned file descriptor.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    // The self-check matters: without it, reset() would close the very descriptor that is about to
    // be kept.
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
};

// Connects to 127.0.0.1:port.
inline Fd connect_to(std::uint16_t port) {
    // If socket() fails, fd holds -1, connect() then fails, and the call throws.
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error("connect failed");
    return fd;
}

// Writes all bytes or throws.
inline void send_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE, which
        // would end the test process; a short send continues from `done`.
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("send failed");
        done += static_cast<std::size_t>(n);
    }
}

// A connected pair over a real loopback socket: `writer` is the connecting end.
struct Pair {
    Fd writer;
    Fd reader;
};

inline Pair make_pair() {
    Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is left at 0 so the kernel picks a free port, which getsockname reads back below.
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener.get(), 4) != 0)
        throw std::runtime_error("listen failed");
    socklen_t len = sizeof addr;
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    Pair pair;
    // A connect in the same thread can finish before accept because the listen backlog (4) queues
    // the connection.
    pair.writer = connect_to(ntohs(addr.sin_port));
    pair.reader = Fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (pair.reader.get() < 0) throw std::runtime_error("accept failed");
    return pair;
}

// A 4-byte big-endian length header.
inline std::string header(std::uint32_t n) {
    // The high byte comes first, so header(258) gives the bytes 0, 0, 1, 2.
    return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                       static_cast<char>(n >> 8), static_cast<char>(n)};
}

}  // namespace socket_peer
