/*
 * Tests the length-prefixed frame protocol. format_message builds the text: an optional
 * "__REPLY_TO__:" line naming the sender, then the body, then one LF. write_message sends that
 * text after a 4-byte big-endian length, and read_message or the incremental FrameReader take it
 * back, checking size, UTF-8, early close and the deadline. Loopback socket pairs carry the bytes,
 * and closing the writing end lets drain collect everything sent. split_wire_text and
 * split_spooled_text turn texts back into Messages, and the last test checks both round trips.
 */
#include "messaging/frame.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "state/spool.hpp"
#include "support/loopback_peer.hpp"

namespace {

namespace protocol = messaging::frame;
using Kind = protocol::IoError::Kind;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The header is the text's length in four big-endian bytes: "__REPLY_TO__:alice\n" (19) plus
// "hello\n" (6) gives 25, or 0x19. An anonymous sender gets no reply-to line, and a body already
// ending in LF still gets one more, so "ends\n" yields 15 + 6 = 21, or 0x15.
TEST(Frame, TextAndBytesOnTheWire) {
    struct Case {
        std::string from, body, text, header;
    };
    const std::vector<Case> cases = {
        {"alice", "hello", "__REPLY_TO__:alice\nhello\n", std::string("\0\0\0\x19", 4)},
        {"", "hello", "hello\n", std::string("\0\0\0\x06", 4)},
        {"a", "", "__REPLY_TO__:a\n\n", std::string("\0\0\0\x10", 4)},
        {"", "", "\n", std::string("\0\0\0\x01", 4)},
        {"a", "ends\n", "__REPLY_TO__:a\nends\n\n", std::string("\0\0\0\x15", 4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from + "|" + c.body);
        EXPECT_EQ(protocol::format_message(c.from, c.body), c.text);
        auto pair = loopback_peer::make_pair();
        ASSERT_TRUE(protocol::write_message(pair.writer, c.from, c.body, Clock::now() + 60s));
        // Closing the writer ends the stream, so drain returns once every sent byte has been read
        // instead of waiting for more.
        pair.writer.reset();
        EXPECT_EQ(loopback_peer::drain(pair.reader), c.header + c.text);
    }
}

TEST(Frame, ReadBackIsExactlyTheFormattedText) {
    // The frame escapes nothing: LFs, markup characters, quotes and a three-byte UTF-8 character
    // must come back byte for byte.
    const std::string body =
        "line one\n<EVENT type=\"msg\">tags & \"quotes\"</EVENT>\n\xE2\x9C\x93 done";
    for (const std::string& from : {std::string("alice"), std::string()}) {
        auto pair = loopback_peer::make_pair();
        ASSERT_TRUE(protocol::write_message(pair.writer, from, body, Clock::now() + 60s));
        auto text = protocol::read_message(pair.reader, Clock::now() + 10s);
        ASSERT_TRUE(text) << text.error().message;
        EXPECT_EQ(*text, protocol::format_message(from, body));
    }
}

TEST(Frame, ZeroLengthReadsAsEmptyText) {
    auto pair = loopback_peer::make_pair();
    // A zero length with no text after it is a complete frame, read as the empty string and not as
    // an error.
    loopback_peer::send_all(pair.writer, loopback_peer::header(0));
    auto text = protocol::read_message(pair.reader, Clock::now() + 10s);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "");
}

TEST(Frame, SizeLimitIsSixteenMebibytes) {
    // The largest accepted frame: an anonymous body one byte short, plus the writer's LF.
    {
        auto pair = loopback_peer::make_pair();
        // kMaxMessageBytes - 1 body bytes plus the LF that format_message adds give exactly
        // kMaxMessageBytes, the largest text read_message accepts.
        const std::string body(protocol::kMaxMessageBytes - 1, 'a');
        // The write runs on its own thread because a frame this large exceeds what socket buffers
        // usually hold, so it can only finish while the reader drains it.
        std::thread writer([&] {
            EXPECT_TRUE(protocol::write_message(pair.writer, "", body, Clock::now() + 60s));
        });
        auto text = protocol::read_message(pair.reader, Clock::now() + 60s);
        writer.join();
        ASSERT_TRUE(text) << text.error().message;
        EXPECT_EQ(text->size(), protocol::kMaxMessageBytes);
    }
    // One byte more is refused at once: only the header was sent and the peer stays open.
    {
        auto pair = loopback_peer::make_pair();
        loopback_peer::send_all(pair.writer, loopback_peer::header(protocol::kMaxMessageBytes + 1));
        const auto start = Clock::now();
        auto text = protocol::read_message(pair.reader, Clock::now() + 30s);
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error().kind, Kind::InvalidData);
        EXPECT_EQ(text.error().message, "Message too large: 16777217 bytes");
        // The refusal comes from the header alone. Because the writer stays open, waiting for the
        // text would only end at the 30 s deadline.
        EXPECT_LT(Clock::now() - start, 10s);
    }
    // The writer refuses what no reader would accept, and sends nothing.
    {
        auto pair = loopback_peer::make_pair();
        // The check counts the formatted text, not the body: a kMaxMessageBytes body plus its
        // trailing LF is 16777216 + 1 = 16777217 bytes, one too many.
        auto r = protocol::write_message(
            pair.writer, "", std::string(protocol::kMaxMessageBytes, 'a'), Clock::now() + 60s);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, Kind::InvalidData);
        EXPECT_EQ(r.error().message, "Message too large: 16777217 bytes");
        pair.writer.reset();
        // Nothing reached the peer, not even the header.
        EXPECT_EQ(loopback_peer::drain(pair.reader), "");
    }
}

TEST(Frame, EarlyCloseAndInvalidUtf8) {
    struct Case {
        const char* name;
        std::string bytes;
        Kind kind;
    };
    // "short text" promises 10 bytes but delivers 9. "\xC3\x28" is a lead byte followed by a byte
    // that is not a continuation byte, and "\x80" is a continuation byte with no lead byte. The
    // writer is closed before each read, so a short stream ends in UnexpectedEof rather than a
    // timeout.
    const std::vector<Case> cases = {
        {"nothing", "", Kind::UnexpectedEof},
        {"half header", std::string("\0\0", 2), Kind::UnexpectedEof},
        {"short text", loopback_peer::header(10) + "123456789", Kind::UnexpectedEof},
        {"invalid utf-8", loopback_peer::header(4) + "ab\xC3\x28", Kind::InvalidData},
        {"lone continuation", loopback_peer::header(1) + "\x80", Kind::InvalidData},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pair = loopback_peer::make_pair();
        loopback_peer::send_all(pair.writer, c.bytes);
        pair.writer.reset();
        auto text = protocol::read_message(pair.reader, Clock::now() + 10s);
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error().kind, c.kind);
    }
}

TEST(Frame, SilentPeerTimesOut) {
    // One peer sends nothing; the other sends a header for 5 bytes but only 2 of them. Both stay
    // open, so only the 200 ms deadline can end the read.
    for (const std::string& sent : {std::string(), loopback_peer::header(5) + "ab"}) {
        auto pair = loopback_peer::make_pair();  // the writer stays open and says no more
        loopback_peer::send_all(pair.writer, sent);
        const auto start = Clock::now();
        auto text = protocol::read_message(pair.reader, start + 200ms);
        const auto took = Clock::now() - start;
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error().kind, Kind::TimedOut);
        EXPECT_GE(took, 150ms);
        // The upper bound shows the read gave up near its deadline instead of hanging.
        EXPECT_LT(took, 5s);
    }
}

TEST(Frame, WriteToAClosedPeerIsAnErrorValue) {
    auto pair = loopback_peer::make_pair();
    pair.reader.reset();
    // The first write may still be taken; the peer's reset makes a later one fail, and never
    // by SIGPIPE.
    bool failed = false;
    // Each write is 64 KiB, and the loop stops at the first failure. That failure has to surface
    // as a false result, since a SIGPIPE would end the whole test process.
    for (int i = 0; i < 50 && !failed; ++i)
        failed = !protocol::write_message(pair.writer, "a", std::string(1 << 16, 'x'),
                                          Clock::now() + 60s);
    EXPECT_TRUE(failed);
}

// A peer that stays open but never reads holds the writer only until its deadline.
TEST(Frame, WriteToAPeerThatNeverReadsEndsAtTheDeadline) {
    auto pair = loopback_peer::make_pair();
    const auto start = Clock::now();
    // With nobody reading, a body near the size limit fills the socket buffers, so write_message
    // blocks until its 300 ms deadline and then reports TimedOut.
    auto r = protocol::write_message(
        pair.writer, "a", std::string(protocol::kMaxMessageBytes - 100, 'x'), start + 300ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::TimedOut);
    EXPECT_GE(Clock::now() - start, 250ms);
}

// The listener assembles frames as bytes trickle in: whatever the pieces, it gives what one
// read_message of the same bytes gives.
TEST(Frame, ReaderAssemblesFramesFromAnyPieces) {
    struct Case {
        const char* name;
        std::string bytes;
        bool closes;  // the peer closes after the bytes
        std::optional<std::string> text;
        Kind error = Kind::Other;
    };
    const std::string frame = loopback_peer::header(25) + "__REPLY_TO__:alice\nhello\n";
    const Case cases[] = {
        {"whole frame", frame, false, "__REPLY_TO__:alice\nhello\n"},
        {"bytes after the frame are ignored", frame + "junk", false, "__REPLY_TO__:alice\nhello\n"},
        {"empty text", loopback_peer::header(0), false, ""},
        {"too large", loopback_peer::header(protocol::kMaxMessageBytes + 1), false, std::nullopt,
         Kind::InvalidData},
        {"invalid utf-8", loopback_peer::header(2) + "\xC3\x28", false, std::nullopt,
         Kind::InvalidData},
        {"closed in the header", "\0\0", true, std::nullopt, Kind::UnexpectedEof},
        {"closed in the text", loopback_peer::header(10) + "123456789", true, std::nullopt,
         Kind::UnexpectedEof},
    };
    for (const auto& c : cases) {
        // Each case is fed in 1-byte pieces, 3-byte pieces and as one whole piece. Feeding stops
        // as soon as done() is true, so bytes after a finished frame are either never fed or fed
        // in the same piece and ignored.
        for (std::size_t piece : {std::size_t{1}, std::size_t{3}, c.bytes.size()}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            protocol::FrameReader reader;
            for (std::size_t at = 0; at < c.bytes.size() && !reader.done(); at += piece)
                reader.feed(std::string_view(c.bytes).substr(at, piece));
            // A peer that closes early never completes a frame, so done() stays false until
            // end_of_stream turns the missing bytes into UnexpectedEof.
            if (c.closes) {
                EXPECT_FALSE(reader.done());
                reader.end_of_stream();
            }
            ASSERT_TRUE(reader.done());
            if (c.text) {
                ASSERT_TRUE(reader.outcome().has_value()) << reader.outcome().error().message;
                EXPECT_EQ(*reader.outcome(), *c.text);
            } else {
                ASSERT_FALSE(reader.outcome().has_value());
                EXPECT_EQ(reader.outcome().error().kind, c.error);
            }
        }
    }
}

TEST(Frame, SplitWireAndSpooledTexts) {
    struct Case {
        std::string text;
        protocol::Message wire, spooled;
    };
    // split_wire_text drops a single trailing LF, the one format_message adds, while
    // split_spooled_text keeps the body unchanged. Both take a sender only from an exact
    // "__REPLY_TO__:" prefix, so the lowercase case stays entirely body. A reply-to line with no
    // LF yields the sender and an empty body.
    const std::vector<Case> cases = {
        {"__REPLY_TO__:a\nhi\n", {"a", "hi"}, {"a", "hi\n"}},
        {"hi\n", {"", "hi"}, {"", "hi\n"}},
        {"hi", {"", "hi"}, {"", "hi"}},
        {"\n", {"", ""}, {"", "\n"}},
        {"", {"", ""}, {"", ""}},
        {"__REPLY_TO__:a\n\n", {"a", ""}, {"a", "\n"}},
        {"__REPLY_TO__:a\nx\n\n", {"a", "x\n"}, {"a", "x\n\n"}},
        {"__REPLY_TO__:a\nl1\nl2", {"a", "l1\nl2"}, {"a", "l1\nl2"}},
        {"__REPLY_TO__:a", {"a", ""}, {"a", ""}},
        {"__reply_to__:a\nx", {"", "__reply_to__:a\nx"}, {"", "__reply_to__:a\nx"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(protocol::split_wire_text(c.text), c.wire);
        EXPECT_EQ(protocol::split_spooled_text(c.text), c.spooled);
    }
}

TEST(Frame, EitherRoadGivesBackWhatWasSent) {
    // Bodies that end in LF or consist only of LFs check that split_wire_text removes only the LF
    // format_message appended, and that render_row's stored form splits back unchanged.
    const std::vector<protocol::Message> sent = {
        {"alice", "hello"},      {"alice", ""}, {"", "anon"},         {"", ""},
        {"b", "ends with LF\n"}, {"b", "\n\n"}, {"", "two\nlines\n"},
    };
    for (const auto& m : sent) {
        SCOPED_TRACE(m.from + "|" + m.body);
        EXPECT_EQ(protocol::split_wire_text(protocol::format_message(m.from, m.body)), m);
        EXPECT_EQ(protocol::split_spooled_text(state::spool::render_row(m.from, m.body)), m);
    }
}

}  // namespace
