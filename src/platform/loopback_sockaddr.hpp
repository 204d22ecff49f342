#pragma once
// For the loopback platform files only, included after their own socket headers: both systems
// spell the IP address structures and inet_pton alike.
#include <optional>
#include <string>

#include "platform/loopback.hpp"

namespace platform::loopback::ip {

struct SocketAddress {
    sockaddr_storage storage{};
    int length = 0;
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// The system's form of `address`; nothing when its host is not an address text.
inline std::optional<SocketAddress> socket_address(const Address& address) {
    SocketAddress out;
    if (address.v6) {
        auto* sa = reinterpret_cast<sockaddr_in6*>(&out.storage);
        sa->sin6_family = AF_INET6;
        sa->sin6_port = htons(address.port);
        if (::inet_pton(AF_INET6, address.host.c_str(), &sa->sin6_addr) != 1) return std::nullopt;
        out.length = sizeof *sa;
    } else {
        auto* sa = reinterpret_cast<sockaddr_in*>(&out.storage);
        sa->sin_family = AF_INET;
        sa->sin_port = htons(address.port);
        if (::inet_pton(AF_INET, address.host.c_str(), &sa->sin_addr) != 1) return std::nullopt;
        out.length = sizeof *sa;
    }
    return out;
}

// True when `host` is an address text naming the machine itself: 127.0.0.0/8 or ::1.
inline bool names_this_machine(bool v6, const std::string& host) {
    if (v6) {
        in6_addr a6{};
        return ::inet_pton(AF_INET6, host.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
    }
    in_addr a4{};
    return ::inet_pton(AF_INET, host.c_str(), &a4) == 1 && (ntohl(a4.s_addr) >> 24) == 127;
}

}  // namespace platform::loopback::ip
