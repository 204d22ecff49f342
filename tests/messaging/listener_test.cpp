#include "messaging/listener.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "messaging/frame.hpp"
#include "platform/this_process.hpp"
#include "state/perch_record.hpp"
#include "state/registry.hpp"
#include "state/spool.hpp"
#include "support/loopback_peer.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace listener = messaging::listener;
namespace protocol = messaging::frame;
namespace registry = state::registry;
namespace spool = state::spool;
namespace types = state::perch_record;
using Clock = std::chrono::steady_clock;
using listener::Listener;
using namespace std::chrono_literals;

class ListenerTest : public ::testing::Test {
  protected:
    testsupport::TempHome home;
    fs::path zibery = home.zibery();

    Listener bind(const char* id, std::chrono::milliseconds timeout = 500ms) {
        auto l = Listener::bind(id, timeout);
        if (!l) throw std::runtime_error(l.error());
        return std::move(*l);
    }
    types::InfoJson write_record(const char* id) {
        auto info = types::InfoJson::create(id, "listen", platform::this_process::pid(), "sess-1",
                                            types::PerchState::Live, 777u, std::string("/work/x"));
        fs::create_directories(zibery / id);
        EXPECT_TRUE(types::write_info(zibery / id / "info.json", info));
        return info;
    }
    std::vector<spool::SpoolRow> spooled(const char* id) {
        auto rows = spool::peek_all(id, zibery);
        EXPECT_TRUE(rows);
        return rows ? *rows : std::vector<spool::SpoolRow>{};
    }
};

// Sends one frame the way delivery does: connect, write, close.
void send_frame(std::uint16_t port, const std::string& from, const std::string& body) {
    auto conn = loopback_peer::connect_to(port);
    ASSERT_TRUE(protocol::write_message(conn, from, body, Clock::now() + 60s));
}

TEST_F(ListenerTest, BindRegistersTheLoopbackAddress) {
    auto l = bind("perch");
    EXPECT_GT(l.port(), 0);
    EXPECT_EQ(registry::lookup_address("perch", zibery), "127.0.0.1:" + std::to_string(l.port()));
    EXPECT_EQ(registry::lookup_pid("perch", zibery), platform::this_process::pid());
    EXPECT_FALSE(l.released());
    EXPECT_FALSE(fs::exists(zibery / "perch" / "info.json"));  // bind writes no record
}

TEST_F(ListenerTest, BindFailures) {
    auto bad = Listener::bind("../escape", 500ms);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("invalid agent_id '../escape'")) << bad.error();

    fs::create_directories(zibery);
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

// Silent and broken peers queued ahead of a real message do not hold it up: it is handed out
// while the silent connections are still open, and they are dropped after the read window.
TEST_F(ListenerTest, BadOrSilentPeersNeverHoldUpAFrame) {
    auto l = bind("perch", 200ms);
    loopback_peer::Socket closed = loopback_peer::connect_to(l.port());
    closed.reset();  // connects and closes without writing
    loopback_peer::Socket oversize = loopback_peer::connect_to(l.port());
    loopback_peer::send_all(oversize, loopback_peer::header(protocol::kMaxMessageBytes + 1));
    loopback_peer::Socket bad_utf8 = loopback_peer::connect_to(l.port());
    loopback_peer::send_all(bad_utf8, loopback_peer::header(2) + "\xC3\x28");
    std::vector<loopback_peer::Socket> silent;
    for (int i = 0; i < 10; ++i) silent.push_back(loopback_peer::connect_to(l.port()));
    loopback_peer::Socket half = loopback_peer::connect_to(l.port());  // a header and half a text
    loopback_peer::send_all(half, loopback_peer::header(10) + "12345");
    send_frame(l.port(), "b", "good");

    std::optional<protocol::Message> got;
    const auto until = Clock::now() + 60s;
    while (!got && Clock::now() < until) got = l.accept_blocking_until(until);
    EXPECT_EQ(got, (protocol::Message{"b", "good"}));
    using loopback_peer::still_open;
    for (const auto& conn : silent) EXPECT_TRUE(still_open(conn));

    // Past the read window, the silent ones are closed and nothing was handed out for them.
    EXPECT_TRUE(testsupport::eventually(
        [&] {
            EXPECT_EQ(l.accept_blocking_until(Clock::now() + 50ms), std::nullopt);
            return !still_open(silent.back()) && !still_open(half);
        },
        30000));
}

TEST_F(ListenerTest, TeardownUnregistersAndMarksTheRecordBusy) {
    write_record("perch");
    types::InfoJson expected;
    {
        auto l = bind("perch");
        expected = write_record("perch");
    }
    EXPECT_EQ(registry::lookup_address("perch", zibery), std::nullopt);
    expected.pid = types::PidValue::Text("BUSY");
    EXPECT_EQ(testsupport::read_file(zibery / "perch" / "info.json"), expected.to_json());
    EXPECT_NE(expected.to_json().find("\"pid\":\"BUSY\""), std::string::npos);

    // A record that a newer poll rewrote with its own pid is left to that poll.
    auto newer = types::InfoJson::create("taken", "listen", 4242, "sess-2",
                                         types::PerchState::Listener, std::nullopt, std::nullopt);
    fs::create_directories(zibery / "taken");
    ASSERT_TRUE(types::write_info(zibery / "taken" / "info.json", newer));
    { auto l = bind("taken"); }
    EXPECT_EQ(testsupport::read_file(zibery / "taken" / "info.json"), newer.to_json());

    // A perch without a record stays without one.
    { auto l = bind("bare"); }
    EXPECT_FALSE(fs::exists(zibery / "bare" / "info.json"));
    EXPECT_EQ(registry::lookup_address("bare", zibery), std::nullopt);

    // A record that does not parse is left as it is.
    testsupport::write_file(zibery / "broken" / "info.json", "{not json");
    { auto l = bind("broken"); }
    EXPECT_EQ(testsupport::read_file(zibery / "broken" / "info.json"), "{not json");
}

TEST_F(ListenerTest, ReleasedListenerLeavesRowAndRecord) {
    write_record("perch");
    const std::string before = testsupport::read_file(zibery / "perch" / "info.json");
    std::string address;
    {
        auto l = bind("perch");
        address = "127.0.0.1:" + std::to_string(l.port());
        l.release();
        EXPECT_TRUE(l.released());
    }
    EXPECT_EQ(registry::lookup_address("perch", zibery), address);
    EXPECT_EQ(testsupport::read_file(zibery / "perch" / "info.json"), before);
}

TEST_F(ListenerTest, ShutdownIsIdempotentAndEndsAccepting) {
    write_record("perch");
    auto l = bind("perch");
    l.shutdown();
    EXPECT_EQ(registry::lookup_address("perch", zibery), std::nullopt);
    const auto fresh = write_record("perch");  // a later teardown must not touch it again
    ASSERT_TRUE(registry::register_address("perch", "127.0.0.1:9", zibery));
    l.shutdown();
    EXPECT_EQ(testsupport::read_file(zibery / "perch" / "info.json"), fresh.to_json());
    EXPECT_EQ(registry::lookup_address("perch", zibery), "127.0.0.1:9");
    EXPECT_EQ(l.accept_blocking_until(Clock::now() + 100ms), std::nullopt);
}

TEST_F(ListenerTest, TeardownSpoolsEveryQueuedFrame) {
    write_record("perch");
    auto l = bind("perch", 200ms);
    // Frames written but never accepted, a silent peer among them, and a bad frame.
    send_frame(l.port(), "a", "first");
    send_frame(l.port(), "", "anonymous");
    loopback_peer::Socket silent = loopback_peer::connect_to(l.port());
    loopback_peer::Socket bad = loopback_peer::connect_to(l.port());
    loopback_peer::send_all(bad, loopback_peer::header(3) + "\xFF\xFF\xFF");
    bad.reset();
    std::vector<loopback_peer::Socket> quiet;
    for (int i = 0; i < 8; ++i) quiet.push_back(loopback_peer::connect_to(l.port()));
    send_frame(l.port(), "b", "keeps its own LF\n");
    std::thread late_writer;
    loopback_peer::Socket slow = loopback_peer::connect_to(l.port());
    late_writer = std::thread([&] {
        // Connected before teardown, writes during it: teardown unregisters the address first,
        // then reads what is still open.
        EXPECT_TRUE(testsupport::eventually(
            [&] { return !registry::lookup_address("perch", zibery).has_value(); }, 20000));
        EXPECT_TRUE(protocol::write_message(slow, "c", "late", Clock::now() + 60s));
    });

    const auto start = Clock::now();
    l.shutdown();
    late_writer.join();
    EXPECT_LT(Clock::now() - start, 20s);

    const auto rows = spooled("perch");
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
    EXPECT_NE(testsupport::read_file(zibery / "perch" / "info.json").find("\"pid\":\"BUSY\""),
              std::string::npos);
}

// Senders hammer a listener that accepts a few frames and is then torn down: every frame a
// sender wrote comes out either from an accept or from the spool.
TEST_F(ListenerTest, NothingWrittenIsLostAcrossTeardown) {
    auto l = bind("perch", 100ms);
    const std::uint16_t port = l.port();
    constexpr int kSenders = 4, kEach = 25;
    std::vector<std::thread> senders;
    std::atomic<int> failed_writes = 0;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&, s] {
            for (int k = 0; k < kEach; ++k) {
                auto conn = loopback_peer::connect_to(port);
                if (!protocol::write_message(conn, "s" + std::to_string(s), std::to_string(k),
                                             Clock::now() + 60s))
                    ++failed_writes;
            }
        });
    }
    std::multiset<std::string> got;
    for (int i = 0; i < 10; ++i)
        if (auto m = l.accept_blocking_until(Clock::now() + 2s))
            got.insert(m->from + "/" + m->body);
    for (auto& t : senders) t.join();
    ASSERT_EQ(failed_writes, 0);
    l.shutdown();
    for (const auto& row : spooled("perch")) got.insert(row.from_id + "/" + row.body);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kSenders * kEach));
    for (int s = 0; s < kSenders; ++s)
        for (int k = 0; k < kEach; ++k)
            EXPECT_EQ(got.count("s" + std::to_string(s) + "/" + std::to_string(k)), 1u);
}

TEST_F(ListenerTest, WaitReadable) {
    auto pair = loopback_peer::make_pair();
    EXPECT_FALSE(listener::wait_readable(pair.reader, 0));
    EXPECT_FALSE(listener::wait_readable(loopback_peer::Socket(), 0));
    loopback_peer::send_all(pair.writer, "x");
    EXPECT_TRUE(listener::wait_readable(pair.reader, 5000));
}

}  // namespace
