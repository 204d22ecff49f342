// The loopback frame reader, fed the input as the bytes a peer sent before closing: it returns
// exactly the announced text, valid UTF-8 within the size limit, or an error, whether the bytes
// come in one piece or trickle in. The input split at its first NUL is also a sender and a
// body: written as a frame on a loopback connection and read back, they come out as they went
// in.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/utf8.hpp"
#include "fuzz_check.hpp"
#include "messaging/frame.hpp"
#include "platform/loopback.hpp"

namespace {

namespace loopback = platform::loopback;
namespace protocol = messaging::frame;

auto soon() { return std::chrono::steady_clock::now() + std::chrono::seconds(5); }

// What the reader makes of `input` fed in pieces of `piece` bytes, the peer closing after.
std::expected<std::string, protocol::IoError> read_in_pieces(std::string_view input,
                                                             std::size_t piece) {
    protocol::FrameReader reader;
    for (std::size_t at = 0; at < input.size() && !reader.done(); at += piece)
        reader.feed(input.substr(at, piece));
    reader.end_of_stream();
    return reader.outcome();
}

// One loopback connection kept for the whole run; every frame on it is read whole.
struct Pair {
    loopback::Socket writer, reader;
};
Pair& pair() {
    static Pair p = [] {
        auto listening = loopback::listen_any_port();
        FUZZ_CHECK(listening.has_value());
        Pair made;
        auto conn =
            loopback::connect({false, "127.0.0.1", listening->port}, std::chrono::seconds(5));
        FUZZ_CHECK(conn.has_value());
        made.writer = std::move(*conn);
        FUZZ_CHECK(loopback::wait_readable(listening->socket, 5000));
        made.reader = loopback::accept_queued(listening->socket);
        FUZZ_CHECK(made.reader.valid());
        return made;
    }();
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (input.size() > 512 * 1024) return 0;

    const auto text = read_in_pieces(input, input.size() + 1);
    if (text) {
        FUZZ_CHECK(input.size() >= 4);
        const std::uint32_t announced = (std::uint32_t(data[0]) << 24) |
                                        (std::uint32_t(data[1]) << 16) |
                                        (std::uint32_t(data[2]) << 8) | data[3];
        FUZZ_CHECK(text->size() == announced);
        FUZZ_CHECK(announced <= protocol::kMaxMessageBytes);
        FUZZ_CHECK(input.substr(4, announced) == *text);
        FUZZ_CHECK(base::utf8::valid(*text));
    }
    // Bytes that trickle in one by one read the same.
    const auto trickled = read_in_pieces(input, 1);
    FUZZ_CHECK(trickled.has_value() == text.has_value());
    if (text) FUZZ_CHECK(*trickled == *text);
    if (!text) FUZZ_CHECK(trickled.error().kind == text.error().kind);

    // A sender line cannot hold a line break, and an anonymous body that looks like a sender
    // line is read as one: neither can round-trip, by design.
    const auto nul = input.find('\0');
    if (nul == std::string_view::npos) return 0;
    const std::string_view from = input.substr(0, nul);
    const std::string_view body = input.substr(nul + 1);
    if (from.find('\n') != std::string_view::npos) return 0;
    if (from.empty() && body.starts_with("__REPLY_TO__:")) return 0;
    if (!base::utf8::valid(from) || !base::utf8::valid(body)) return 0;
    Pair& p = pair();
    std::optional<std::expected<void, protocol::IoError>> written;
    // The writer runs beside the reader: a frame may be larger than the socket buffers.
    std::thread writer([&] { written = protocol::write_message(p.writer, from, body, soon()); });
    const auto back = protocol::read_message(p.reader, soon());
    writer.join();
    FUZZ_CHECK(written && written->has_value());
    FUZZ_CHECK(back.has_value());
    const auto message = protocol::split_wire_text(*back);
    FUZZ_CHECK(message.from == from);
    FUZZ_CHECK(message.body == body);
    return 0;
}
