// The parts of loopback TCP that are the same on every platform.
#include "platform/loopback.hpp"

#include <charconv>
#include <climits>

#include "platform/loopback_ip.hpp"

namespace platform::loopback {
namespace {

// Accepts one to five characters, all of them used by the parse and at most 65535. For example,
// "65536" passes the length test and fails the range test.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || p != text.data() + text.size() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

}  // namespace

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        // The socket held now is closed first, and the moved-from object is left invalid so that
        // its destructor closes nothing.
        reset();
        native_ = other.native_;
        other.native_ = kNoSocket;
    }
    return *this;
}

std::optional<Address> parse_address(std::string_view text) {
    Address addr;
    std::string_view host, port;
    if (text.starts_with("[")) {
        const auto close = text.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        addr.v6 = true;
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    if (host.find('\0') != std::string_view::npos) return std::nullopt;
    addr.host = std::string(host);
    if (!ip::is_loopback_text(addr.v6, addr.host)) return std::nullopt;
    const auto p = parse_port(port);
    // Port 0 is refused here even though parse_port accepts it.
    if (!p || *p == 0) return std::nullopt;
    addr.port = *p;
    return addr;
}

// Makes one read of at most a byte without waiting. WouldBlock gives nothing, so the caller can
// wait and ask again.
std::optional<std::expected<char, PeerEnd>> first_byte_now(const Socket& socket) {
    char byte = 0;
    const ReadResult r = read_available(socket, &byte, 1);
    switch (r.kind) {
        case ReadResult::Kind::Data:
            return byte;
        case ReadResult::Kind::Closed:
            return std::unexpected(PeerEnd::Closed);
        case ReadResult::Kind::Failed:
            return std::unexpected(PeerEnd::Reset);
        case ReadResult::Kind::WouldBlock:
            break;
    }
    return std::nullopt;
}

}  // namespace platform::loopback
