/*
 * Frames one text message as a 4-byte big-endian length followed by that many bytes of UTF-8, and
 * splits a text back into sender and body. write_message formats and size-checks the text, then
 * writes the header and the text through write_bytes under one deadline. read_message mirrors it
 * with read_exact, which waits on the socket before every read. FrameReader runs the same parse on
 * chunks as they arrive, keeping header bytes, the decoded length and the partial text between
 * calls until it stores an outcome.
 */
#include "messaging/frame.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "base/utf8.hpp"
#include "platform/loopback.hpp"

namespace messaging::frame {
namespace {

// Marks a first line that names the sender; the name runs up to the first LF after this prefix.
constexpr std::string_view kReplyTo = "__REPLY_TO__:";

// Writes all of `data` by `deadline`.
std::expected<void, IoError> write_bytes(const platform::loopback::Socket& socket,
                                         std::string_view data,
                                         std::chrono::steady_clock::time_point deadline) {
    if (auto r = platform::loopback::write_all(socket, data, deadline); !r) {
        // Only the loopback time-out code becomes TimedOut; any other failure is Other, carrying
        // the library's error text.
        const auto kind = r.error() == platform::loopback::kTimedOut ? IoError::Kind::TimedOut
                                                                     : IoError::Kind::Other;
        return std::unexpected(IoError{kind, r.error()});
    }
    return {};
}

// Reads exactly `size` bytes, waiting no later than `deadline`.
std::expected<void, IoError> read_exact(const platform::loopback::Socket& socket, char* data,
                                        std::size_t size,
                                        std::chrono::steady_clock::time_point deadline) {
    const platform::loopback::Socket* const sockets[] = {&socket};
    std::vector<bool> ready;
    while (size > 0) {
        // Waiting first keeps the read from blocking whatever mode the socket is in; a wait
        // that a signal ended early is simply made again.
        const int waited = platform::loopback::wait_any(sockets, ready, deadline);
        // Checked after the wait, so an interrupted wait before the deadline is retried, while one
        // past it is reported as a time-out, like a zero result.
        const bool expired = std::chrono::steady_clock::now() >= deadline;
        if (waited == 0 || (waited < 0 && expired))
            return std::unexpected(IoError{IoError::Kind::TimedOut, "timed out reading message"});
        if (waited < 0) continue;
        const auto r = platform::loopback::read_available(socket, data, size);
        switch (r.kind) {
            case platform::loopback::ReadResult::Kind::Data:
                // A partial read advances the cursor: with size 10 and a 4-byte read, 6 bytes
                // remain to wait for.
                data += r.size;
                size -= r.size;
                break;
            // Nothing was read, so the loop goes back to waiting instead of reading again at once.
            case platform::loopback::ReadResult::Kind::WouldBlock:
                break;
            case platform::loopback::ReadResult::Kind::Closed:
                return std::unexpected(
                    IoError{IoError::Kind::UnexpectedEof, "failed to fill whole buffer"});
            case platform::loopback::ReadResult::Kind::Failed:
                return std::unexpected(IoError{IoError::Kind::Other, r.error});
        }
    }
    return {};
}

Message split(std::string_view text) {
    // Without the prefix the whole text is the body and the sender is empty;
    // "__REPLY_TO__:bob\nhi" gives from "bob" and body "hi"; with no LF the rest is all sender.
    if (!text.starts_with(kReplyTo)) return Message{"", std::string(text)};
    const std::string_view rest = text.substr(kReplyTo.size());
    const std::size_t lf = rest.find('\n');
    if (lf == std::string_view::npos) return Message{std::string(rest), ""};
    return Message{std::string(rest.substr(0, lf)), std::string(rest.substr(lf + 1))};
}

}  // namespace

std::string format_message(std::string_view from, std::string_view body) {
    std::string text;
    // The +2 covers the two LFs; the prefix is counted even when `from` is empty, so this may
    // reserve more than is used.
    text.reserve(kReplyTo.size() + from.size() + body.size() + 2);
    if (!from.empty()) {
        text.append(kReplyTo);
        text.append(from);
        text += '\n';
    }
    text.append(body);
    text += '\n';
    return text;
}

std::expected<void, IoError> write_message(const platform::loopback::Socket& socket,
                                           std::string_view from, std::string_view body,
                                           std::chrono::steady_clock::time_point deadline) {
    const std::string text = format_message(from, body);
    // The reader refuses such a frame after the write may already have counted as delivered;
    // refusing here lets the caller spool the message instead.
    if (text.size() > kMaxMessageBytes) {
        return std::unexpected(IoError{IoError::Kind::InvalidData,
                                       fmt::format("Message too large: {} bytes", text.size())});
    }
    // The size check above keeps this cast exact; a length of 300 gives the header bytes 0, 0, 1,
    // 44.
    const auto len = static_cast<std::uint32_t>(text.size());
    const char header[4] = {static_cast<char>(len >> 24), static_cast<char>(len >> 16),
                            static_cast<char>(len >> 8), static_cast<char>(len)};
    if (auto r = write_bytes(socket, std::string_view(header, sizeof header), deadline); !r)
        return r;
    return write_bytes(socket, text, deadline);
}

std::expected<std::string, IoError> read_message(const platform::loopback::Socket& socket,
                                                 std::chrono::steady_clock::time_point deadline) {
    unsigned char header[4];
    // Unsigned bytes so that a high byte such as 0x80 shifts as a value rather than
    // sign-extending.
    if (auto r = read_exact(socket, reinterpret_cast<char*>(header), sizeof header, deadline); !r)
        return std::unexpected(r.error());
    const std::uint32_t len = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                              (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
    // Checked before the buffer is sized, so no header can make the reader allocate more than
    // kMaxMessageBytes.
    if (len > kMaxMessageBytes) {
        return std::unexpected(
            IoError{IoError::Kind::InvalidData, fmt::format("Message too large: {} bytes", len)});
    }
    std::string text(len, '\0');
    if (auto r = read_exact(socket, text.data(), text.size(), deadline); !r)
        return std::unexpected(r.error());
    if (auto bad = base::utf8::first_invalid(text)) {
        return std::unexpected(IoError{
            IoError::Kind::InvalidData,
            fmt::format("stream did not contain valid UTF-8 (invalid sequence at byte {})", *bad)});
    }
    return text;
}

bool FrameReader::feed(std::string_view bytes) {
    while (!done() && !bytes.empty()) {
        if (!length_) {
            // Header bytes may arrive split across calls: after 3 bytes, a 5-byte chunk gives 1 to
            // the header and 4 to the text.
            const std::size_t take = std::min(bytes.size(), 4 - header_.size());
            header_.append(bytes.substr(0, take));
            bytes.remove_prefix(take);
            if (header_.size() < 4) continue;
            const auto* h = reinterpret_cast<const unsigned char*>(header_.data());
            length_ = (std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) |
                      (std::uint32_t{h[2]} << 8) | std::uint32_t{h[3]};
            // A refused length stops the loop with bytes left unread; later feeds do nothing
            // because done() is true.
            if (*length_ > kMaxMessageBytes) {
                outcome_ =
                    std::unexpected(IoError{IoError::Kind::InvalidData,
                                            fmt::format("Message too large: {} bytes", *length_)});
                break;
            }
        } else {
            // Capped at the bytes still missing, so anything after the frame is never appended.
            const std::size_t take = std::min<std::size_t>(bytes.size(), *length_ - text_.size());
            text_.append(bytes.substr(0, take));
            bytes.remove_prefix(take);
        }
        // Runs in the same pass as the header, so a zero-length frame completes as soon as its
        // four header bytes arrive.
        if (length_ && text_.size() == *length_) {
            if (auto bad = base::utf8::first_invalid(text_)) {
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

void FrameReader::end_of_stream() {
    // A frame already complete or refused keeps its outcome.
    if (!done())
        outcome_ =
            std::unexpected(IoError{IoError::Kind::UnexpectedEof, "failed to fill whole buffer"});
}

Message split_wire_text(std::string_view text) {
    // Only one LF is removed, so a body that ends in two LFs keeps one.
    if (text.ends_with('\n')) text.remove_suffix(1);
    return split(text);
}

Message split_spooled_text(std::string_view text) { return split(text); }

}  // namespace messaging::frame
