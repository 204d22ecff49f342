// The loopback frame reader, fed the input as the bytes a peer sent before closing: it returns
// exactly the announced text, valid UTF-8 within the size limit, or an error. The input split
// at its first NUL is also a sender and a body: written as a frame and read back, they come
// out as they went in.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/protocol.hpp"
#include "common/utf8.hpp"
#include "fuzz_check.hpp"

namespace {

namespace protocol = common::protocol;

// A pipe holding `bytes` with its write end closed; the read end, or -1.
int pipe_with(std::string_view bytes) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fds[1], bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
    return fds[0];
}

auto soon() { return std::chrono::steady_clock::now() + std::chrono::seconds(5); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (input.size() > 512 * 1024) return 0;  // beyond what one pipe holds

    if (const int fd = pipe_with(input); fd >= 0) {
        const auto text = protocol::read_message(fd, soon());
        ::close(fd);
        if (text) {
            FUZZ_CHECK(input.size() >= 4);
            const std::uint32_t announced = (std::uint32_t(data[0]) << 24) |
                                            (std::uint32_t(data[1]) << 16) |
                                            (std::uint32_t(data[2]) << 8) | data[3];
            FUZZ_CHECK(text->size() == announced);
            FUZZ_CHECK(announced <= protocol::kMaxMessageBytes);
            FUZZ_CHECK(input.substr(4, announced) == *text);
            FUZZ_CHECK(common::utf8::valid(*text));
        }
    }

    // A sender line cannot hold a line break, and an anonymous body that looks like a sender
    // line is read as one: neither can round-trip, by design.
    const auto nul = input.find('\0');
    if (nul == std::string_view::npos) return 0;
    const std::string_view from = input.substr(0, nul);
    const std::string_view body = input.substr(nul + 1);
    if (from.find('\n') != std::string_view::npos) return 0;
    if (from.empty() && body.starts_with("__REPLY_TO__:")) return 0;
    if (!common::utf8::valid(from) || !common::utf8::valid(body)) return 0;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return 0;
    ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    const auto written = protocol::write_message(fds[1], from, body);
    ::close(fds[1]);
    FUZZ_CHECK(written.has_value());
    const auto text = protocol::read_message(fds[0], soon());
    ::close(fds[0]);
    FUZZ_CHECK(text.has_value());
    const auto message = protocol::split_wire_text(*text);
    FUZZ_CHECK(message.from == from);
    FUZZ_CHECK(message.body == body);
    return 0;
}
