#include "common/listener.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "common/protocol.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/types.hpp"
#include "support/socket_peer.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace listener = common::listener;
namespace protocol = common::protocol;
namespace registry = common::registry;
namespace spool = common::spool;
namespace types = common::types;
using Clock = std::chrono::steady_clock;
using listener::Listener;
using namespace std::chrono_literals;

class ListenerTest : public ::testing::Test {
  protected:
    testsupport::TempHome home;
    // The state folder inside the temp home that holds the registry, the spool and the perch
    // folders.
    fs::path zibery = home.zibery();

    // Throws instead of asserting so it can return the Listener by value; the bind error becomes
    // the exception text.
    Listener bind(const char* id, std::chrono::milliseconds timeout = 500ms) {
        auto l = Listener::bind(id, timeout);
        if (!l) throw std::runtime_error(l.error());
        return std::move(*l);
    }
    // The record names this process's pid; returning it lets tests compare the exact JSON after
    // teardown.
    types::InfoJson write_record(const char* id) {
        auto info =
            types::InfoJson::create(id, "listen", static_cast<std::uint32_t>(::getpid()), "sess-1",
                                    types::PerchState::Live, 777u, std::string("/work/x"));
        fs::create_directories(zibery / id);
        EXPECT_TRUE(types::write_info(zibery / id / "info.json", info));
        return info;
    }
    std::vector<spool::SpoolRow> spooled(const char* id) {
        auto rows = spool::peek_all(id, zibery);
        // A failed peek is a test failure; the empty vector only lets the test go on.
        EXPECT_TRUE(rows);
        return rows ? *rows : std::vector<spool::SpoolRow>{};
    }
};

// Sends one frame the way delivery does: connect, write, close.
void send_frame(std::uint16_t port, const std::string& from, const std::string& body) {
    // The socket closes when fd leaves scope, so each call is one connection carrying one frame.
    auto fd = socket_peer::connect_to(port);
    ASSERT_TRUE(protocol::write_message(fd.get(), from, body));
}

TEST_F(ListenerTest, BindRegistersTheLoopbackAddress) {
    auto l = bind("perch");
    EXPECT_GT(l.port(), 0);
    EXPECT_EQ(l.address(), "127.0.0.1:" + std::to_string(l.port()));
    EXPECT_EQ(registry::lookup_address("perch", zibery), l.address());
    EXPECT_EQ(registry::lookup_pid("perch", zibery), static_cast<std::uint32_t>(::getpid()));
    EXPECT_FALSE(l.released());
    // Bind touches only the registry; the record is the caller's to write.
    EXPECT_FALSE(fs::exists(zibery / "perch" / "info.json"));  // bind writes no record
}

TEST_F(ListenerTest, BindFailures) {
    // An id with path parts is refused with the id quoted, before any registry work.
    auto bad = Listener::bind("../escape", 500ms);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("invalid agent_id '../escape'")) << bad.error();

    fs::create_directories(zibery);
    // A .registry filled with 8192 junk bytes makes registration fail, and bind reports that
    // failure as its own.
    testsupport::write_file(zibery / ".registry", std::string(8192, 'q'));
    auto unreg = Listener::bind("perch", 500ms);
    ASSERT_FALSE(unreg);
    EXPECT_TRUE(unreg.error().starts_with("Failed to register address: ")) << unreg.error();
}

TEST_F(ListenerTest, WaitIsBoundedByDeadlineAndAcceptTimeout) {
    struct Case {
        const char* name;
        std::chrono::milliseconds accept_timeout;
        std::chrono::milliseconds deadline_in;  // negative: already past
        std::chrono::milliseconds at_least, below;
    };
    // at_least proves the wait was not cut short, and below proves it ended at the earlier of the
    // two limits, with room for slow machines. For example, "timeout first" has a 150 ms accept
    // timeout and a deadline a minute away, so it must return between 140 ms and 3 s.
    const std::vector<Case> cases = {
        {"deadline first", 5000ms, 100ms, 90ms, 2500ms},
        {"deadline past", 5000ms, -50ms, 0ms, 1000ms},
        {"timeout first", 150ms, 60000ms, 140ms, 3000ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto l = bind("perch", c.accept_timeout);
        const auto start = Clock::now();
        EXPECT_EQ(l.accept_blocking_until(start + c.deadline_in), std::nullopt);
        const auto took = Clock::now() - start;
        EXPECT_GE(took, c.at_least);
        EXPECT_LT(took, c.below);
    }
}

TEST_F(ListenerTest, DeliversOneFrameFromASenderProcess) {
    auto l = bind("perch");
    const std::uint16_t port = l.port();
    // The child connects, writes one frame and exits with 0 only if the write succeeded.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto fd = socket_peer::connect_to(port);
        ::_exit(protocol::write_message(fd.get(), "a", "hi") ? 0 : 1);
    }
    std::optional<protocol::Message> got;
    // accept may time out before the child's frame arrives, so it is retried until a message comes
    // or 20 s pass.
    const auto until = Clock::now() + 20s;
    while (!got && Clock::now() < until) got = l.accept_blocking_until(until);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(got, (protocol::Message{"a", "hi"}));
}

// Silent and broken peers queued ahead of a real message do not hold it up: it is handed out
// while the silent connections are still open, and they are dropped after the read window.
TEST_F(ListenerTest, BadOrSilentPeersNeverHoldUpAFrame) {
    auto l = bind("perch", 200ms);
    // Queued ahead of the good frame are a peer that closes at once, one whose header claims
    // kMaxMessageBytes + 1, one with invalid UTF-8, ten silent peers and one that stops halfway
    // through its text.
    socket_peer::Fd closed = socket_peer::connect_to(l.port());
    closed.reset();  // connects and closes without writing
    socket_peer::Fd oversize = socket_peer::connect_to(l.port());
    socket_peer::send_all(oversize.get(), socket_peer::header(protocol::kMaxMessageBytes + 1));
    socket_peer::Fd bad_utf8 = socket_peer::connect_to(l.port());
    socket_peer::send_all(bad_utf8.get(), socket_peer::header(2) + "\xC3\x28");
    std::vector<socket_peer::Fd> silent;
    for (int i = 0; i < 10; ++i) silent.push_back(socket_peer::connect_to(l.port()));
    socket_peer::Fd half = socket_peer::connect_to(l.port());  // a header and half a text
    socket_peer::send_all(half.get(), socket_peer::header(10) + "12345");
    // Sent last, so the good frame sits behind every bad peer in the accept queue.
    send_frame(l.port(), "b", "good");

    std::optional<protocol::Message> got;
    const auto until = Clock::now() + 60s;
    while (!got && Clock::now() < until) got = l.accept_blocking_until(until);
    EXPECT_EQ(got, (protocol::Message{"b", "good"}));
    // A non-blocking recv failing with EAGAIN means no data and no end of stream; once the
    // listener closes its side, recv returns 0 instead.
    auto still_open = [](int fd) {
        char c;
        return ::recv(fd, &c, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
    };
    // The silent peers are still open, so the frame was handed out without waiting them out.
    for (const auto& fd : silent) EXPECT_TRUE(still_open(fd.get()));

    // Past the read window, the silent ones are closed and nothing was handed out for them.
    EXPECT_TRUE(testsupport::eventually(
        [&] {
            // Each call keeps the listener accepting, which lets it drop expired peers; no message
            // may appear meanwhile.
            EXPECT_EQ(l.accept_blocking_until(Clock::now() + 50ms), std::nullopt);
            return !still_open(silent.back().get()) && !still_open(half.get());
        },
        30000));
}

TEST_F(ListenerTest, TeardownUnregistersAndMarksTheRecordBusy) {
    // The record is written before bind and again after it; teardown should change only the pid,
    // so the rest must match byte for byte.
    write_record("perch");
    types::InfoJson expected;
    {
        auto l = bind("perch");
        expected = write_record("perch");
    }
    EXPECT_EQ(registry::lookup_address("perch", zibery), std::nullopt);
    expected.pid = types::PidValue::Text("BUSY");
    EXPECT_EQ(testsupport::read_file(zibery / "perch" / "info.json"), expected.to_json());
    // The pid is stored as the JSON string "BUSY", not as a number.
    EXPECT_NE(expected.to_json().find("\"pid\":\"BUSY\""), std::string::npos);

    // A record that a newer poll rewrote with its own pid is left to that poll.
    auto newer = types::InfoJson::create("taken", "listen", 4242, "sess-2",
                                         types::PerchState::Listener, std::nullopt, std::nullopt);
    fs::create_directories(zibery / "taken");
    // The record names pid 4242, not this process, and teardown must leave it as written.
    ASSERT_TRUE(types::write_info(zibery / "taken" / "info.json", newer));
    { auto l = bind("taken"); }
    EXPECT_EQ(testsupport::read_file(zibery / "taken" / "info.json"), newer.to_json());

    // A perch without a record stays without one.
    { auto l = bind("bare"); }
    // Teardown never creates a record where there was none.
    EXPECT_FALSE(fs::exists(zibery / "bare" / "info.json"));
    EXPECT_EQ(registry::lookup_address("bare", zibery), std::nullopt);

    // A record that does not parse is left as it is.
    testsupport::write_file(zibery / "broken" / "info.json", "{not json");
    { auto l = bind("broken"); }
    // Teardown neither repairs nor replaces a record it cannot parse.
    EXPECT_EQ(testsupport::read_file(zibery / "broken" / "info.json"), "{not json");
}

TEST_F(ListenerTest, ReleasedListenerLeavesRowAndRecord) {
    write_record("perch");
    const std::string before = testsupport::read_file(zibery / "perch" / "info.json");
    std::string address;
    {
        auto l = bind("perch");
        address = l.address();
        // After release, the destructor leaves both the registry row and the record as they were.
        l.release();
        EXPECT_TRUE(l.released());
    }
    EXPECT_EQ(registry::lookup_address("perch", zibery), address);
    EXPECT_EQ(testsupport::read_file(zibery / "perch" / "info.json"), before);
}

TEST_F(ListenerTest, TeardownKeepsANewerListenersRow) {
    auto l = bind("perch");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // A forked child re-registers "perch" from another process with another address; shutdown must
    // keep that newer row.
    if (child == 0) ::_exit(registry::register_address("perch", "127.0.0.1:9", zibery) ? 0 : 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    l.shutdown();
    EXPECT_EQ(registry::lookup_address("perch", zibery), "127.0.0.1:9");
}

TEST_F(ListenerTest, ShutdownIsIdempotentAndEndsAccepting) {
    write_record("perch");
    auto l = bind("perch");
    l.shutdown();
    EXPECT_EQ(registry::lookup_address("perch", zibery), std::nullopt);
    // A fresh record and row written after the first shutdown must survive the second call
    // untouched.
    const auto fresh = write_record("perch");  // a later teardown must not touch it again
    ASSERT_TRUE(registry::register_address("perch", "127.0.0.1:9", zibery));
    l.shutdown();
    EXPECT_EQ(testsupport::read_file(zibery / "perch" / "info.json"), fresh.to_json());
    EXPECT_EQ(registry::lookup_address("perch", zibery), "127.0.0.1:9");
    // After shutdown, accepting returns nothing.
    EXPECT_EQ(l.accept_blocking_until(Clock::now() + 100ms), std::nullopt);
}

TEST_F(ListenerTest, TeardownSpoolsEveryQueuedFrame) {
    write_record("perch");
    auto l = bind("perch", 200ms);
    // Frames written but never accepted, a silent peer among them, and a bad frame.
    send_frame(l.port(), "a", "first");
    send_frame(l.port(), "", "anonymous");
    socket_peer::Fd silent = socket_peer::connect_to(l.port());
    socket_peer::Fd bad = socket_peer::connect_to(l.port());
    socket_peer::send_all(bad.get(), socket_peer::header(3) + "\xFF\xFF\xFF");
    bad.reset();
    std::vector<socket_peer::Fd> quiet;
    for (int i = 0; i < 8; ++i) quiet.push_back(socket_peer::connect_to(l.port()));
    send_frame(l.port(), "b", "keeps its own LF\n");
    std::thread late_writer;
    socket_peer::Fd slow = socket_peer::connect_to(l.port());
    late_writer = std::thread([&] {
        std::this_thread::sleep_for(100ms);  // connected before teardown, writes during it
        EXPECT_TRUE(protocol::write_message(slow.get(), "c", "late"));
    });

    const auto start = Clock::now();
    // Shutdown drains the whole queue, including the frame written while it runs, before
    // returning.
    l.shutdown();
    late_writer.join();
    // Silent peers must not stall teardown beyond this bound.
    EXPECT_LT(Clock::now() - start, 20s);

    const auto rows = spooled("perch");
    // Four rows in connection order: the bad frame and the silent peers add none, and the body
    // keeps its trailing LF.
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].from_id, "a");
    EXPECT_EQ(rows[0].body, "first");
    EXPECT_EQ(rows[1].from_id, "");
    EXPECT_EQ(rows[1].body, "anonymous");
    EXPECT_EQ(rows[2].from_id, "b");
    EXPECT_EQ(rows[2].body, "keeps its own LF\n");
    EXPECT_EQ(rows[3].from_id, "c");
    EXPECT_EQ(rows[3].body, "late");
    // Ordinary rows: the next poll's drain hands them out.
    EXPECT_EQ(spool::pending_count_non_deferred("perch", zibery).value_or(-1), 4);
    EXPECT_EQ(registry::lookup_address("perch", zibery), std::nullopt);
    // The record is marked BUSY here as well, so teardown with a full queue still updates it.
    EXPECT_NE(testsupport::read_file(zibery / "perch" / "info.json").find("\"pid\":\"BUSY\""),
              std::string::npos);
}

// Senders hammer a listener that accepts a few frames and is then torn down: every frame a
// sender wrote comes out either from an accept or from the spool.
TEST_F(ListenerTest, NothingWrittenIsLostAcrossTeardown) {
    auto l = bind("perch", 100ms);
    const std::uint16_t port = l.port();
    // 4 senders × 25 frames give 100 distinct "s<n>/<k>" strings.
    constexpr int kSenders = 4, kEach = 25;
    std::vector<pid_t> senders;
    for (int s = 0; s < kSenders; ++s) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int k = 0; k < kEach; ++k) {
                // Each frame gets its own connection; a failed write makes the child exit 1.
                auto fd = socket_peer::connect_to(port);
                if (!protocol::write_message(fd.get(), "s" + std::to_string(s), std::to_string(k)))
                    ::_exit(1);
            }
            ::_exit(0);
        }
        senders.push_back(pid);
    }
    std::multiset<std::string> got;
    // At most ten frames are accepted, so most are still queued for shutdown to spool.
    for (int i = 0; i < 10; ++i)
        if (auto m = l.accept_blocking_until(Clock::now() + 2s))
            got.insert(m->from + "/" + m->body);
    // Waiting for every sender first means all 100 frames were written before teardown begins.
    for (pid_t pid : senders) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    l.shutdown();
    for (const auto& row : spooled("perch")) got.insert(row.from_id + "/" + row.body);
    // A multiset would count a frame both accepted and spooled twice. A size of 100 with each
    // count 1 therefore proves nothing was lost or duplicated.
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kSenders * kEach));
    for (int s = 0; s < kSenders; ++s)
        for (int k = 0; k < kEach; ++k)
            EXPECT_EQ(got.count("s" + std::to_string(s) + "/" + std::to_string(k)), 1u);
}

TEST_F(ListenerTest, WaitReadable) {
    auto pair = socket_peer::make_pair();
    // With a zero timeout, a fresh pair with nothing sent reports not readable at once, and fd -1
    // gives false rather than an error.
    EXPECT_FALSE(listener::wait_readable(pair.reader.get(), 0));
    EXPECT_FALSE(listener::wait_readable(-1, 0));
    socket_peer::send_all(pair.writer.get(), "x");
    EXPECT_TRUE(listener::wait_readable(pair.reader.get(), 5000));
}

}  // namespace
