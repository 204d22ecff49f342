#pragma once
// Between the shared loopback code and its platform files: the system's own reading of an IP
// address text, and the shared half of waiting for a peer's end.
#include <optional>
#include <string>

#include "platform/loopback.hpp"

namespace platform::loopback::ip {

// True when `host` is an IPv6 (`v6`) or IPv4 address text, as the system's inet_pton reads
// it, naming the machine itself: 127.0.0.0/8 or ::1.
bool is_loopback_text(bool v6, const std::string& host);

}  // namespace platform::loopback::ip

namespace platform::loopback {

// One look at what the peer has sent, without waiting: its first byte, how it ended the
// connection, or nothing while it is open and silent.
std::optional<std::expected<char, PeerEnd>> first_byte_now(const Socket& socket);

}  // namespace platform::loopback
