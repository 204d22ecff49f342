#pragma once
// The loopback frame: a 4-byte big-endian length, then that many bytes of UTF-8 text. One frame
// per connection; the only thing sent back is the one byte kKept.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/loopback.hpp"

namespace messaging::frame {

// The largest text a reader accepts (16 MiB).
inline constexpr std::uint32_t kMaxMessageBytes = 16 * 1024 * 1024;

// The one byte a listener sends back once it has kept a frame's message (in a spool row, or
// shown it), before it closes. A sender counts its message as delivered on this byte only; an
// end without it, or a reset, means the message was not kept. Senders of older builds, which
// only wait for the close, discard it.
inline constexpr char kKept = '\x06';

struct IoError {
    enum class Kind { UnexpectedEof, InvalidData, TimedOut, Other };
    Kind kind = Kind::Other;
    std::string message;
};

// A message split into its sender (empty when anonymous) and body.
struct Message {
    std::string from;
    std::string body;
    bool operator==(const Message&) const = default;
};

// "__REPLY_TO__:<from>\n<body>\n", or "<body>\n" for an empty `from`.
std::string format_message(std::string_view from, std::string_view body);

// Writes one frame of format_message(from, body) to `socket` by `deadline`: the length header,
// then the text. A text longer than kMaxMessageBytes, which no reader accepts, is refused with
// InvalidData before anything is written; expiry gives TimedOut; otherwise the first write
// error is returned.
std::expected<void, IoError> write_message(const platform::loopback::Socket& socket,
                                           std::string_view from, std::string_view body,
                                           std::chrono::steady_clock::time_point deadline);

// Reads one frame from `socket` and returns its text unchanged (sender line and final LF kept).
// Every wait ends at `deadline` (TimedOut), so a silent peer cannot hold the reader. A peer
// that closes early gives UnexpectedEof; a length above kMaxMessageBytes gives InvalidData
// "Message too large: {} bytes" before anything is allocated; invalid UTF-8 gives InvalidData.
std::expected<std::string, IoError> read_message(const platform::loopback::Socket& socket,
                                                 std::chrono::steady_clock::time_point deadline);

// Assembles one frame from bytes as they arrive, so that a reader can serve many connections
// at once without waiting on any one of them.
class FrameReader {
  public:
    // Takes the next bytes of the connection. True once the frame is complete or refused;
    // bytes after a complete frame are ignored.
    bool feed(std::string_view bytes);
    // The peer closed the connection: an unfinished frame becomes UnexpectedEof.
    void end_of_stream();
    bool done() const { return outcome_.has_value(); }
    // The frame's text as read_message would return it, or why there is none. Only once done.
    const std::expected<std::string, IoError>& outcome() const { return *outcome_; }

  private:
    std::string header_;
    std::optional<std::uint32_t> length_;
    std::string text_;
    std::optional<std::expected<std::string, IoError>> outcome_;
};

// Splits a text read off the wire: the one LF the frame writer added is removed first.
Message split_wire_text(std::string_view text);

// Splits a text handed out by the spool; every byte of the body is kept.
Message split_spooled_text(std::string_view text);

}  // namespace messaging::frame
