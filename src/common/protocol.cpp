/*
 * Frames messages on a byte stream: a four-byte big-endian length, then UTF-8 text that may begin
 * with a "__REPLY_TO__:" line naming the sender. format_message builds the text, and write_message
 * checks its size, then sends the header and the text. read_message reads both under one deadline
 * and checks the UTF-8; FrameReader applies the same rules to bytes fed in pieces. split_wire_text
 * and split_spooled_text turn text back into sender and body.
 */
#include "common/protocol.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "common/utf8.hpp"

namespace common::protocol {
namespace {

constexpr std::string_view kReplyTo = "__REPLY_TO__:";

IoError system_error(int err) { return IoError{IoError::Kind::Other, std::strerror(err)}; }

// Writes all of `data`; a socket never raises SIGPIPE, whatever the process's disposition.
std::expected<void, IoError> write_all(int fd, const char* data, std::size_t size) {
    // The writer first assumes a socket so it can pass MSG_NOSIGNAL. The first ENOTSOCK switches
    // it to plain write, for pipes and files, for the rest of the call.
    bool is_socket = true;
    while (size > 0) {
        ssize_t n = is_socket ? ::send(fd, data, size, MSG_NOSIGNAL) : ::write(fd, data, size);
        if (n < 0 && is_socket && errno == ENOTSOCK) {
            is_socket = false;
            continue;
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(system_error(errno));
        }
        // A write of zero bytes would repeat forever, so it counts as a failure.
        if (n == 0) return std::unexpected(IoError{IoError::Kind::Other, "write returned zero"});
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

// Milliseconds left until `deadline` for poll(): 0 once it has passed, capped at INT_MAX.
int poll_timeout(std::chrono::steady_clock::time_point deadline) {
    const auto now = std::chrono::steady_clock::now();
    if (deadline <= now) return 0;
    const auto left = deadline - now;
    // Round up so that a wait never ends a fraction early and spins.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<std::int64_t>(ms, INT_MAX));
}

// Reads exactly `size` bytes, retrying interrupted calls, waiting no later than `deadline`.
std::expected<void, IoError> read_exact(int fd, char* data, std::size_t size,
                                        std::chrono::steady_clock::time_point deadline) {
    // Polling before each read lets `deadline` bound every wait. read_message passes one deadline
    // for both header and body, so the whole frame shares it. EAGAIN after a readiness report is
    // simply retried.
    while (size > 0) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, poll_timeout(deadline));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(system_error(errno));
        }
        if (ready == 0) {
            return std::unexpected(IoError{IoError::Kind::TimedOut, "timed out reading message"});
        }
        const ssize_t n = ::read(fd, data, size);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return std::unexpected(system_error(errno));
        }
        // The peer closed before `size` bytes arrived.
        if (n == 0)
            return std::unexpected(
                IoError{IoError::Kind::UnexpectedEof, "failed to fill whole buffer"});
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

// Text without the prefix is all body, with an empty sender. "__REPLY_TO__:ann\nhi" gives from
// "ann" and body "hi", while "__REPLY_TO__:ann" gives "ann" and an empty body. Only the first
// newline splits, so the body may hold more newlines.
Message split(std::string_view text) {
    if (!text.starts_with(kReplyTo)) return Message{"", std::string(text)};
    const std::string_view rest = text.substr(kReplyTo.size());
    const std::size_t lf = rest.find('\n');
    if (lf == std::string_view::npos) return Message{std::string(rest), ""};
    return Message{std::string(rest.substr(0, lf)), std::string(rest.substr(lf + 1))};
}

}  // namespace

std::string format_message(std::string_view from, std::string_view body) {
    std::string text;
    // The 2 covers the newline after the sender and the final newline.
    text.reserve(kReplyTo.size() + from.size() + body.size() + 2);
    // An empty sender writes no prefix line, so split reads the text back with an empty sender.
    // For example, ("ann", "hi") becomes "__REPLY_TO__:ann\nhi\n".
    if (!from.empty()) {
        text.append(kReplyTo);
        text.append(from);
        text += '\n';
    }
    text.append(body);
    text += '\n';
    return text;
}

std::expected<void, IoError> write_message(int fd, std::string_view from, std::string_view body) {
    const std::string text = format_message(from, body);
    // The reader refuses such a frame after the write may already have counted as delivered;
    // refusing here lets the caller spool the message instead.
    if (text.size() > kMaxMessageBytes) {
        return std::unexpected(IoError{IoError::Kind::InvalidData,
                                       fmt::format("Message too large: {} bytes", text.size())});
    }
    // Example: a 300-byte text gives the header bytes 0, 0, 1, 44, most significant first.
    const auto len = static_cast<std::uint32_t>(text.size());
    const char header[4] = {static_cast<char>(len >> 24), static_cast<char>(len >> 16),
                            static_cast<char>(len >> 8), static_cast<char>(len)};
    if (auto r = write_all(fd, header, sizeof header); !r) return r;
    return write_all(fd, text.data(), text.size());
}

std::expected<std::string, IoError> read_message(int fd,
                                                 std::chrono::steady_clock::time_point deadline) {
    unsigned char header[4];
    if (auto r = read_exact(fd, reinterpret_cast<char*>(header), sizeof header, deadline); !r)
        return std::unexpected(r.error());
    const std::uint32_t len = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                              (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
    // The limit is checked before allocating, so a header alone never makes the reader allocate
    // more than kMaxMessageBytes.
    if (len > kMaxMessageBytes) {
        return std::unexpected(
            IoError{IoError::Kind::InvalidData, fmt::format("Message too large: {} bytes", len)});
    }
    std::string text(len, '\0');
    if (auto r = read_exact(fd, text.data(), text.size(), deadline); !r)
        return std::unexpected(r.error());
    // The reported position is the byte offset of the first bad sequence within the text.
    if (auto bad = utf8::first_invalid(text)) {
        return std::unexpected(IoError{
            IoError::Kind::InvalidData,
            fmt::format("stream did not contain valid UTF-8 (invalid sequence at byte {})", *bad)});
    }
    return text;
}

// State lives across calls: header_ collects up to four bytes, length_ is set once they are
// complete, text_ collects up to length_ bytes, and outcome_ is set once done. Feeding 3 bytes and
// then 6 for a frame of length 5 completes on the second call. Bytes past the end of the frame are
// neither consumed nor kept.
bool FrameReader::feed(std::string_view bytes) {
    while (!done() && !bytes.empty()) {
        if (!length_) {
            const std::size_t take = std::min(bytes.size(), 4 - header_.size());
            header_.append(bytes.substr(0, take));
            bytes.remove_prefix(take);
            // With the header still short, `bytes` is empty here, so the loop ends and the next
            // feed goes on.
            if (header_.size() < 4) continue;
            const auto* h = reinterpret_cast<const unsigned char*>(header_.data());
            length_ = (std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) |
                      (std::uint32_t{h[2]} << 8) | std::uint32_t{h[3]};
            if (*length_ > kMaxMessageBytes) {
                outcome_ =
                    std::unexpected(IoError{IoError::Kind::InvalidData,
                                            fmt::format("Message too large: {} bytes", *length_)});
                break;
            }
        } else {
            const std::size_t take = std::min<std::size_t>(bytes.size(), *length_ - text_.size());
            text_.append(bytes.substr(0, take));
            bytes.remove_prefix(take);
        }
        // This check runs in the same pass that completes the header, so a frame of length 0
        // finishes with empty text without waiting for more bytes.
        if (length_ && text_.size() == *length_) {
            if (auto bad = utf8::first_invalid(text_)) {
                outcome_ = std::unexpected(IoError{
                    IoError::Kind::InvalidData,
                    fmt::format("stream did not contain valid UTF-8 (invalid sequence at byte {})",
                                *bad)});
            } else {
                outcome_ = std::move(text_);
            }
        }
    }
    return done();
}

// Does nothing once a frame or an error has been recorded. Before that, the stream ended
// mid-frame.
void FrameReader::end_of_stream() {
    if (!done())
        outcome_ =
            std::unexpected(IoError{IoError::Kind::UnexpectedEof, "failed to fill whole buffer"});
}

Message split_wire_text(std::string_view text) {
    // Removes the one newline that format_message appends. split_spooled_text below splits its
    // text as given.
    if (text.ends_with('\n')) text.remove_suffix(1);
    return split(text);
}

Message split_spooled_text(std::string_view text) { return split(text); }

}  // namespace common::protocol
