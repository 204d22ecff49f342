#include "messaging/listener.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "messaging/frame.hpp"
#include "platform/this_process.hpp"
#include "state/perch_record.hpp"
#include "state/registry.hpp"
#include "state/spool.hpp"
#include "support/kept_message.hpp"
#include "support/loopback_peer.hpp"
#include "support/raw_sql.hpp"
#include "support/test_support.hpp"
#include "support/wine.hpp"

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

// Writes one frame the way delivery does and leaves the connection open for the answer.
loopback_peer::Socket write_frame(std::uint16_t port, const std::string& from,
                                  const std::string& body) {
    auto conn = loopback_peer::connect_to(port);
    EXPECT_TRUE(protocol::write_message(conn, from, body, Clock::now() + 60s));
    return conn;
}

// What the listener answered a sender: the kept byte, or how the connection ended.
std::expected<char, platform::loopback::PeerEnd> answer(const loopback_peer::Socket& conn) {
    return platform::loopback::wait_first_byte(conn, Clock::now() + 60s);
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
        EXPECT_EQ(l.serve_until(start + c.deadline_in), 0u);
        const auto took = Clock::now() - start;
        EXPECT_GE(took, c.at_least);
        EXPECT_LT(took, c.below);
    }
}

// Silent and broken peers queued ahead of a real message do not hold it up: it is kept and
// answered while the silent connections are still open, and they are dropped after the read
// window; the broken ones get no answer.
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
    auto good = write_frame(l.port(), "b", "good");

    EXPECT_EQ(kept_message::next(l, zibery), (protocol::Message{"b", "good"}));
    EXPECT_EQ(answer(good), protocol::kKept);
    using loopback_peer::still_open;
    for (const auto& conn : silent) EXPECT_TRUE(still_open(conn));

    // Past the read window, the silent ones are closed and nothing was kept for them.
    EXPECT_TRUE(testsupport::eventually(
        [&] {
            EXPECT_EQ(l.serve_until(Clock::now() + 50ms), 0u);
            return !still_open(silent.back()) && !still_open(half);
        },
        30000));
    for (auto* broken : {&oversize, &bad_utf8, &half}) EXPECT_NE(answer(*broken), protocol::kKept);
    EXPECT_TRUE(spooled("perch").empty());
}

TEST_F(ListenerTest, TeardownUnregistersAndMarksTheRecordBusy) {
    write_record("perch");
    types::InfoJson expected;
    {
        auto l = bind("perch");
        expected = write_record("perch");
    }
    EXPECT_EQ(registry::lookup_address("perch", zibery), std::nullopt);
    // A text pid names no process: the poll's start token goes with its pid.
    expected.pid = types::PidValue::Text("BUSY");
    expected.pid_start.reset();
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
    EXPECT_EQ(l.serve_until(Clock::now() + 100ms), 0u);
}

// A message is in the spool, claimed by the listening process, before its sender hears that
// it was kept: the hooks' drain does not take it, the owner's does, and a kill after the
// answer loses nothing.
TEST_F(ListenerTest, AMessageIsKeptBeforeItsSenderIsAnswered) {
    auto l = bind("perch");
    auto conn = write_frame(l.port(), "a", "hi");
    ASSERT_TRUE(testsupport::eventually([&] { return l.serve_until(Clock::now() + 1s) > 0; }));
    EXPECT_EQ(answer(conn), protocol::kKept);
    EXPECT_TRUE(spooled("perch").empty());  // not waiting for anyone else
    EXPECT_EQ(spool::pending_count("perch", zibery).value_or(-1), 1);
    EXPECT_EQ(kept_message::next(l, zibery), (protocol::Message{"a", "hi"}));
}

// A sender that gave up waiting resets its connection and keeps the message itself: a
// listener that reads the frame only afterwards does not keep it too.
TEST_F(ListenerTest, AFrameWhoseSenderGaveUpIsNotKept) {
    if (testsupport::under_wine()) GTEST_SKIP() << testsupport::kWineResetsLookClosed;
    auto l = bind("perch", 200ms);
    auto conn = write_frame(l.port(), "a", "given up");
    platform::loopback::abort(conn);
    EXPECT_EQ(l.serve_until(Clock::now() + 500ms), 0u);
    EXPECT_EQ(spool::pending_count("perch", zibery).value_or(-1), 0);
}

// When the spool cannot take a message, the owner's fallback may show it; otherwise the
// sender's connection is reset and the sender keeps it.
TEST_F(ListenerTest, AMessageTheSpoolRefusesIsShownOrRefused) {
    if (testsupport::under_wine()) GTEST_SKIP() << testsupport::kWineResetsLookClosed;
    struct Case {
        const char* name;
        std::optional<bool> fallback;  // none, or what it answers
        bool kept;
    };
    for (const Case c :
         {Case{"no fallback", std::nullopt, false}, Case{"fallback shows it", true, true},
          Case{"fallback fails", false, false}}) {
        SCOPED_TRACE(c.name);
        auto l = bind("locked");
        std::vector<protocol::Message> shown;
        if (c.fallback)
            l.set_fallback([&, ok = *c.fallback](const protocol::Message& m) {
                shown.push_back(m);
                return ok;
            });
        ASSERT_TRUE(spool::pending_count("locked", zibery));  // the spool exists
        rawsql::Db holder(zibery / "locked" / "spool.db");
        holder.exec("BEGIN IMMEDIATE");  // another process's write lock, held throughout
        auto conn = write_frame(l.port(), "a", "refused?");
        ASSERT_TRUE(testsupport::eventually(
            [&] {
                l.serve_until(Clock::now() + 1s);
                return platform::loopback::wait_readable(conn, 0);  // answered or ended
            },
            30000));
        if (c.kept)
            EXPECT_EQ(answer(conn), protocol::kKept);
        else
            EXPECT_EQ(answer(conn), std::unexpected(platform::loopback::PeerEnd::Reset));
        EXPECT_EQ(shown.size(), c.fallback ? 1u : 0u);
        holder.exec("ROLLBACK");
        EXPECT_EQ(spool::pending_count("locked", zibery).value_or(-1), 0);
    }
}

// A teardown keeps and answers every frame still queued, and leaves every message this
// process kept waiting in the spool for the next poll, in the order they came.
TEST_F(ListenerTest, TeardownKeepsEveryQueuedFrame) {
    write_record("perch");
    auto l = bind("perch", 200ms);
    // Kept before the teardown, but not shown.
    auto early = write_frame(l.port(), "z", "kept earlier");
    ASSERT_TRUE(testsupport::eventually([&] { return l.serve_until(Clock::now() + 1s) > 0; }));
    // Frames written but never accepted, a silent peer among them, and a bad frame.
    auto first = write_frame(l.port(), "a", "first");
    auto anonymous = write_frame(l.port(), "", "anonymous");
    loopback_peer::Socket silent = loopback_peer::connect_to(l.port());
    loopback_peer::Socket bad = loopback_peer::connect_to(l.port());
    loopback_peer::send_all(bad, loopback_peer::header(3) + "\xFF\xFF\xFF");
    bad.reset();
    std::vector<loopback_peer::Socket> quiet;
    for (int i = 0; i < 8; ++i) quiet.push_back(loopback_peer::connect_to(l.port()));
    auto own_lf = write_frame(l.port(), "b", "keeps its own LF\n");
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

    for (auto* conn : {&early, &first, &anonymous, &own_lf, &slow})
        EXPECT_EQ(answer(*conn), protocol::kKept);
    const auto rows = spooled("perch");
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0].from_id, "z");
    EXPECT_EQ(rows[0].body, "kept earlier");
    EXPECT_EQ(rows[1].from_id, "a");
    EXPECT_EQ(rows[1].body, "first");
    EXPECT_EQ(rows[2].from_id, "");
    EXPECT_EQ(rows[2].body, "anonymous");
    EXPECT_EQ(rows[3].from_id, "b");
    EXPECT_EQ(rows[3].body, "keeps its own LF\n");
    EXPECT_EQ(rows[4].from_id, "c");
    EXPECT_EQ(rows[4].body, "late");
    // Ordinary rows: the next poll's drain hands them out.
    EXPECT_EQ(spool::pending_count_non_deferred("perch", zibery).value_or(-1), 5);
    EXPECT_EQ(registry::lookup_address("perch", zibery), std::nullopt);
    EXPECT_NE(testsupport::read_file(zibery / "perch" / "info.json").find("\"pid\":\"BUSY\""),
              std::string::npos);
}

// Senders hammer a listener that serves a while and is then torn down: every frame that was
// answered as kept is in the spool exactly once; the others were refused, for their senders
// to keep.
TEST_F(ListenerTest, NothingAnsweredIsLostAcrossTeardown) {
    auto l = bind("perch", 100ms);
    const std::uint16_t port = l.port();
    constexpr int kSenders = 4, kEach = 25;
    std::vector<std::thread> senders;
    std::mutex mutex;
    std::multiset<std::string> answered;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&, s] {
            for (int k = 0; k < kEach; ++k) {
                const std::string text = "s" + std::to_string(s) + "/" + std::to_string(k);
                auto conn = platform::loopback::connect({false, "127.0.0.1", port}, 20s);
                if (!conn) continue;  // the listener is gone: the sender keeps it
                if (!protocol::write_message(*conn, "s" + std::to_string(s), std::to_string(k),
                                             Clock::now() + 60s))
                    continue;
                if (answer(*conn) == protocol::kKept) {
                    std::lock_guard lock(mutex);
                    answered.insert(text);
                }
            }
        });
    }
    for (int i = 0; i < 10; ++i) l.serve_until(Clock::now() + 200ms);
    l.shutdown();
    for (auto& t : senders) t.join();
    std::multiset<std::string> got;
    for (const auto& row : spooled("perch")) got.insert(row.from_id + "/" + row.body);
    EXPECT_EQ(got, answered);
    EXPECT_FALSE(answered.empty());
}

TEST_F(ListenerTest, WaitReadable) {
    auto pair = loopback_peer::make_pair();
    EXPECT_FALSE(listener::wait_readable(pair.reader, 0));
    EXPECT_FALSE(listener::wait_readable(loopback_peer::Socket(), 0));
    loopback_peer::send_all(pair.writer, "x");
    EXPECT_TRUE(listener::wait_readable(pair.reader, 5000));
}

}  // namespace
