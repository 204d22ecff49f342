#include "platform/loopback.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/loopback_peer.hpp"
#include "support/test_support.hpp"
#include "support/wine.hpp"

namespace {

namespace loopback = platform::loopback;
using loopback::PeerEnd;
using loopback::ReadResult;
using loopback::Socket;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Reads until `n` bytes came or the peer ended; what arrived.
std::string read_some(const Socket& socket, std::size_t n) {
    std::string out;
    char buf[4096];
    const auto until = Clock::now() + 20s;
    while (out.size() < n && Clock::now() < until) {
        const auto r = loopback::read_available(socket, buf, std::min(sizeof buf, n - out.size()));
        if (r.kind == ReadResult::Kind::Data) {
            out.append(buf, r.size);
        } else if (r.kind == ReadResult::Kind::WouldBlock) {
            loopback::wait_readable(socket, 1000);
        } else {
            break;
        }
    }
    return out;
}

// Waits until a read on `socket` gives something other than WouldBlock.
ReadResult next_read(const Socket& socket) {
    char buf[4096];
    ReadResult r;
    EXPECT_TRUE(testsupport::eventually(
        [&] {
            r = loopback::read_available(socket, buf, sizeof buf);
            return r.kind != ReadResult::Kind::WouldBlock;
        },
        20000));
    return r;
}

// The sender's question after its frame: did the peer answer, close in order, or drop it?
TEST(Loopback, FirstByteTellsAnAnswerACloseAndAReset) {
    enum class Peer { Answers, ReadsAndCloses, ClosesUnread, ReadsAndAborts };
    struct Case {
        const char* name;
        Peer peer;
        std::expected<char, PeerEnd> expected;
    };
    // A peer that stays open and silent holds the sender only until the deadline.
    auto open = loopback_peer::make_pair();
    EXPECT_EQ(loopback::wait_first_byte(open.writer, Clock::now() + 100ms),
              std::unexpected(PeerEnd::TimedOut));

    for (const Case& c :
         {Case{"answered, then closed", Peer::Answers, '\x06'},
          Case{"read, then closed", Peer::ReadsAndCloses, std::unexpected(PeerEnd::Closed)},
          Case{"closed with bytes unread", Peer::ClosesUnread, std::unexpected(PeerEnd::Reset)},
          Case{"read, then aborted", Peer::ReadsAndAborts, std::unexpected(PeerEnd::Reset)}}) {
        SCOPED_TRACE(c.name);
        if (c.expected == std::unexpected(PeerEnd::Reset) && testsupport::under_wine())
            GTEST_SKIP() << testsupport::kWineResetsLookClosed;
        auto pair = loopback_peer::make_pair();
        const std::string frame(1000, 'f');
        loopback_peer::send_all(pair.writer, frame);
        if (c.peer == Peer::ClosesUnread) {
            // The bytes have arrived but are left unread.
            ASSERT_TRUE(loopback::wait_readable(pair.reader, 20000));
        } else {
            ASSERT_EQ(read_some(pair.reader, frame.size()), frame);
        }
        if (c.peer == Peer::Answers) loopback_peer::send_all(pair.reader, "\x06");
        if (c.peer == Peer::ReadsAndAborts)
            loopback::abort(pair.reader);
        else
            pair.reader.reset();
        EXPECT_EQ(loopback::wait_first_byte(pair.writer, Clock::now() + 20s), c.expected);
    }
}

TEST(Loopback, ReadsTellDataNothingYetCloseAndReset) {
    auto pair = loopback_peer::make_pair();
    char buf[16];
    EXPECT_EQ(loopback::read_available(pair.reader, buf, sizeof buf).kind,
              ReadResult::Kind::WouldBlock);
    loopback_peer::send_all(pair.writer, "abc");
    const auto data = next_read(pair.reader);
    ASSERT_EQ(data.kind, ReadResult::Kind::Data);
    EXPECT_GE(data.size, 1u);
    pair.writer.reset();
    // Whatever of "abc" is left comes first, then the orderly end.
    ReadResult end;
    do end = next_read(pair.reader);
    while (end.kind == ReadResult::Kind::Data);
    EXPECT_EQ(end.kind, ReadResult::Kind::Closed);

    // A peer that closes with our bytes unread resets the connection: a read fails with the
    // system's reason.
    if (testsupport::under_wine()) GTEST_SKIP() << testsupport::kWineResetsLookClosed;
    auto torn = loopback_peer::make_pair();
    loopback_peer::send_all(torn.writer, "unread");
    ASSERT_TRUE(loopback::wait_readable(torn.reader, 20000));
    torn.reader.reset();
    const auto failed = next_read(torn.writer);
    EXPECT_EQ(failed.kind, ReadResult::Kind::Failed);
    EXPECT_FALSE(failed.error.empty());
}

TEST(Loopback, ARefusedConnectionFailsWithinItsLimit) {
    std::uint16_t port = 0;
    {
        auto listening = loopback::listen_any_port();
        ASSERT_TRUE(listening) << listening.error();
        port = listening->port;
    }  // nothing listens on the port any more
    const auto conn = loopback::connect({false, "127.0.0.1", port}, 30s);
    ASSERT_FALSE(conn);
    // Refused, not left to run out of time.
    EXPECT_NE(conn.error(), loopback::kTimedOut);
    EXPECT_FALSE(conn.error().empty());
}

// A listener serves one listening socket and many connections with one wait.
TEST(Loopback, OneWaitOverManySockets) {
    auto listening = loopback::listen_any_port();
    ASSERT_TRUE(listening) << listening.error();
    constexpr std::size_t kConnections = 80;
    std::vector<Socket> writers, readers;
    for (std::size_t i = 0; i < kConnections; ++i) {
        writers.push_back(loopback_peer::connect_to(listening->port));
        ASSERT_TRUE(loopback::wait_readable(listening->socket, 20000));
        readers.push_back(loopback::accept_queued(listening->socket));
        ASSERT_TRUE(readers.back().valid());
    }
    // Nothing queued, nothing sent: the wait runs out with no socket marked.
    std::vector<const Socket*> sockets{&listening->socket};
    for (const Socket& r : readers) sockets.push_back(&r);
    std::vector<bool> ready;
    EXPECT_EQ(loopback::wait_any(sockets, ready, Clock::now() + 50ms), 0);
    EXPECT_EQ(ready, std::vector<bool>(sockets.size(), false));

    // Data on a few, an orderly end on one, a reset on one and a new connection queued: the
    // wait marks exactly those.
    const std::vector<std::size_t> sent = {0, 17, 41, 79};
    for (std::size_t i : sent) loopback_peer::send_all(writers[i], "x");
    writers[5].reset();
    std::vector<bool> expected(sockets.size(), false);
    for (std::size_t i : sent) expected[1 + i] = true;
    expected[1 + 5] = true;
    auto queued = loopback_peer::connect_to(listening->port);
    expected[0] = true;
    ASSERT_TRUE(testsupport::eventually(
        [&] {
            return loopback::wait_any(sockets, ready, Clock::now() + 1s) > 0 && ready == expected;
        },
        20000));
    EXPECT_EQ(loopback::wait_any(sockets, ready, Clock::now() + 1s),
              static_cast<int>(sent.size() + 2));

    // An invalid socket among them is left out, never reported.
    Socket none;
    std::vector<const Socket*> with_none{&none, &readers[0]};
    EXPECT_EQ(loopback::wait_any(with_none, ready, Clock::now() + 1s), 1);
    EXPECT_EQ(ready, (std::vector<bool>{false, true}));
}

TEST(Loopback, ListeningAndAcceptingOnTheLoopbackOnly) {
    auto listening = loopback::listen_any_port();
    ASSERT_TRUE(listening) << listening.error();
    EXPECT_GT(listening->port, 0);
    // Nothing queued: no connection and no wait.
    EXPECT_FALSE(loopback::accept_queued(listening->socket).valid());
    EXPECT_FALSE(loopback::accept_queued(Socket()).valid());
    EXPECT_FALSE(loopback::wait_readable(listening->socket, 0));
    // Two listeners never share a port.
    auto other = loopback::listen_any_port();
    ASSERT_TRUE(other) << other.error();
    EXPECT_NE(other->port, listening->port);

    // The accepted connection does not block: a read with nothing sent says so at once.
    auto writer = loopback_peer::connect_to(listening->port);
    ASSERT_TRUE(loopback::wait_readable(listening->socket, 20000));
    auto reader = loopback::accept_queued(listening->socket);
    ASSERT_TRUE(reader.valid());
    char c;
    EXPECT_EQ(loopback::read_available(reader, &c, 1).kind, ReadResult::Kind::WouldBlock);
}

TEST(Loopback, AddressesWithABuriedNulAreRefused) {
    using loopback::parse_address;
    EXPECT_FALSE(parse_address(std::string_view("127.0.0.1\0junk:80", 17)));
    EXPECT_FALSE(parse_address(std::string_view("[::1\0x]:80", 10)));
    EXPECT_TRUE(parse_address("[::1]:80"));
}

}  // namespace
