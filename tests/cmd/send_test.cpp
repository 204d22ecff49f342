// Delivery: live over loopback when the target listens, otherwise into its spool.
#include "cmd/send.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <utility>

#include "messaging/delivery.hpp"
#include "messaging/frame.hpp"
#include "messaging/listener.hpp"
#include "platform/loopback.hpp"
#include "platform/process_identity.hpp"
#include "platform/this_process.hpp"
#include "state/perch_record.hpp"
#include "state/registry.hpp"
#include "state/spool.hpp"
#include "support/kept_message.hpp"
#include "support/raw_sql.hpp"
#include "support/test_support.hpp"
#include "support/wine.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using messaging::delivery::Route;

using messaging::frame::Message;

class Delivery : public ::testing::Test {
  protected:
    testsupport::TempHome home;
    fs::path zibery = home.zibery();
    const std::uint32_t self = platform::this_process::pid();

    void SetUp() override { fs::create_directories(zibery); }

    std::vector<state::spool::SpoolRow> spooled(const std::string& id) {
        auto rows = state::spool::peek_all(id, zibery);
        return rows ? *rows : std::vector<state::spool::SpoolRow>{};
    }
    // A registry row for `id` with any address text and pid.
    // The row keeps this process's start token unless `token` names another.
    void plant(const std::string& id, const std::string& address, std::int64_t pid,
               std::optional<std::uint64_t> token = std::nullopt) {
        ASSERT_TRUE(state::registry::register_address(id, address, zibery));
        std::string set = "pid = " + std::to_string(pid);
        if (token) set += ", pid_start = " + std::to_string(*token);
        rawsql::Db(zibery / ".registry")
            .exec("UPDATE agents SET " + set + " WHERE id = '" + id + "'");
    }
    // A loopback port on which nothing listens.
    static std::uint16_t closed_port() {
        auto listening = platform::loopback::listen_any_port();
        return listening ? listening->port : 0;  // closed again on return
    }
};

TEST_F(Delivery, UnregisteredTargetGetsASpoolRow) {
    EXPECT_EQ(messaging::delivery::deliver_core("nobody", "alice", "hello"), Route::Spooled);
    const auto rows = spooled("nobody");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].from_id, "alice");
    EXPECT_EQ(rows[0].body, "hello");
    EXPECT_EQ(state::spool::pending_count_non_deferred("nobody", zibery).value_or(-1), 1);
    EXPECT_TRUE(fs::exists(zibery / "nobody" / ".has-messages"));
}

TEST_F(Delivery, DeadListenersRowIsRemovedALiveOnesKept) {
    const std::string address = "127.0.0.1:" + std::to_string(closed_port());
    plant("gone", address, 4294967295);  // no such process
    EXPECT_EQ(messaging::delivery::deliver_core("gone", "a", "m1"), Route::Spooled);
    EXPECT_FALSE(state::registry::lookup_address("gone", zibery));

    plant("busy", address, self);  // alive, but not accepting
    EXPECT_EQ(messaging::delivery::deliver_core("busy", "a", "m2"), Route::Spooled);
    EXPECT_EQ(state::registry::lookup_address("busy", zibery), address);
    EXPECT_EQ(spooled("gone").size(), 1u);
    EXPECT_EQ(spooled("busy").size(), 1u);
}

TEST_F(Delivery, OnlyLoopbackAddressesAreDialled) {
    for (const char* address : {"not an address", "10.1.2.3:5000", "[2001:db8::1]:5000",
                                "127.0.0.1:0", "127.0.0.1:70000", "localhost:5000"}) {
        SCOPED_TRACE(address);
        plant("odd", address, 4294967295);
        EXPECT_EQ(messaging::delivery::deliver_core("odd", "a", "x"), Route::Spooled);
        // Nothing was dialled, so the row is no proof of a dead listener: it stays.
        EXPECT_EQ(state::registry::lookup_address("odd", zibery), address);
    }
    EXPECT_EQ(spooled("odd").size(), 6u);
}

// The sender counts a message live once the listener has kept it and said so.
TEST_F(Delivery, ListeningTargetKeepsOneFrameAndTheSenderSpoolsNothing) {
    auto listener = messaging::listener::Listener::bind("ear", 500ms);
    ASSERT_TRUE(listener) << listener.error();
    auto named = std::async(std::launch::async,
                            [] { return messaging::delivery::deliver_core("ear", "alice", "hi"); });
    EXPECT_EQ(kept_message::next(*listener, zibery), (Message{"alice", "hi"}));
    EXPECT_EQ(named.get(), Route::Live);
    auto anonymous = std::async(
        std::launch::async, [] { return messaging::delivery::deliver_core("ear", "", "anon"); });
    EXPECT_EQ(kept_message::next(*listener, zibery), (Message{"", "anon"}));
    EXPECT_EQ(anonymous.get(), Route::Live);
    EXPECT_TRUE(spooled("ear").empty());
}

// Only the listener's answer makes a message live. A listener that reads the frame and closes
// without it (one of an older build, or one killed before it kept the message), answers
// something else, or never answers leaves the message to the sender; after its wait the
// sender resets the connection, so that a listener reading late finds nothing to keep.
TEST_F(Delivery, WithoutTheKeptAnswerTheSenderSpools) {
    // The silent listener is waited for half a second, not five.
    testsupport::ScopedEnv timing("ZIB_TEST_TIMING", "answer-wait=500");
    struct Case {
        const char* name;
        std::optional<std::string> reply;  // none: the listener says nothing and stays open
        Route expected;
    };
    for (const Case& c : {Case{"kept", std::string(1, messaging::frame::kKept), Route::Live},
                          Case{"closed without a word", std::string(), Route::Spooled},
                          Case{"another answer", std::string("?"), Route::Spooled},
                          Case{"silence", std::nullopt, Route::Spooled}}) {
        SCOPED_TRACE(c.name);
        auto listening = platform::loopback::listen_any_port();
        ASSERT_TRUE(listening);
        plant("quiet", "127.0.0.1:" + std::to_string(listening->port), self);
        auto sent = std::async(std::launch::async,
                               [] { return messaging::delivery::deliver_core("quiet", "a", "m"); });
        ASSERT_TRUE(testsupport::eventually(
            [&] { return platform::loopback::wait_readable(listening->socket, 0); }, 20000));
        auto conn = platform::loopback::accept_queued(listening->socket);
        ASSERT_TRUE(conn.valid());
        const std::string frame = messaging::frame::format_message("a", "m");
        std::string got;
        ASSERT_TRUE(testsupport::eventually(
            [&] {
                char buf[256];
                const auto r = platform::loopback::read_available(conn, buf, sizeof buf);
                if (r.kind == platform::loopback::ReadResult::Kind::Data) got.append(buf, r.size);
                return got.size() >= frame.size() + 4;
            },
            20000));
        if (c.reply) {
            if (!c.reply->empty()) {
                ASSERT_TRUE(platform::loopback::write_all(conn, *c.reply,
                                                          std::chrono::steady_clock::now() + 20s));
            }
            conn.reset();
        }
        EXPECT_EQ(sent.get(), c.expected);
        if (!c.reply && !testsupport::under_wine()) {
            // The sender gave up with a reset.
            EXPECT_EQ(
                platform::loopback::wait_first_byte(conn, std::chrono::steady_clock::now() + 20s),
                std::unexpected(platform::loopback::PeerEnd::Reset));
        }
        const auto rows = spooled("quiet");
        EXPECT_EQ(rows.size(), c.expected == Route::Spooled ? 1u : 0u);
        for (const auto& row : rows) state::spool::mark_delivered("quiet", {row.id}, zibery);
    }
}

// A frame the listener never read is not delivered: a listener that closes with it unread
// (a poll tearing down or killed) resets the connection, and the sender keeps the message.
TEST_F(Delivery, AFrameResetUnreadIsSpooled) {
    if (testsupport::under_wine()) GTEST_SKIP() << testsupport::kWineResetsLookClosed;
    struct Case {
        const char* name;
        bool accept;  // false: the listening socket closes with the connection still queued
    };
    for (const Case c : {Case{"accepted, read in part", true}, Case{"never accepted", false}}) {
        SCOPED_TRACE(c.name);
        auto listening = platform::loopback::listen_any_port();
        ASSERT_TRUE(listening);
        plant("torn", "127.0.0.1:" + std::to_string(listening->port), self);
        // The sender runs beside; the listener's side stays on this thread, as in a poll.
        auto sent = std::async(std::launch::async, [] {
            return messaging::delivery::deliver_core("torn", "a", std::string(100000, 'x'));
        });
        ASSERT_TRUE(testsupport::eventually(
            [&] { return platform::loopback::wait_readable(listening->socket, 0); }, 20000));
        if (c.accept) {
            auto conn = platform::loopback::accept_queued(listening->socket);
            ASSERT_TRUE(conn.valid());
            ASSERT_TRUE(testsupport::eventually(
                [&] { return platform::loopback::wait_readable(conn, 0); }, 20000));
            char header[4];
            const auto got = platform::loopback::read_available(conn, header, sizeof header);
            ASSERT_EQ(got.kind, platform::loopback::ReadResult::Kind::Data);
            ASSERT_EQ(got.size, 4u);
            // Closed with the text unread: the system resets the connection.
        }
        // Unaccepted connections are reset with the listening socket, whether the sender is
        // still writing or already waiting.
        listening->socket.reset();
        EXPECT_EQ(sent.get(), Route::Spooled);
        const auto rows = spooled("torn");
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].body.size(), 100000u);
        state::spool::mark_delivered("torn", {rows[0].id}, zibery);
    }
}

// A poll that stopped reading cannot hold a sender: the write is bounded, and on expiry the
// message is spooled.
TEST_F(Delivery, AStalledListenerCostsABoundedWriteThenTheSpool) {
    // The write that cannot go on is given up after a second, not five.
    testsupport::ScopedEnv timing("ZIB_TEST_TIMING", "write-limit=1000");
    auto listening = platform::loopback::listen_any_port();
    ASSERT_TRUE(listening);
    plant("stalled", "127.0.0.1:" + std::to_string(listening->port), self);
    // More than the socket buffers hold (Linux lets a send buffer grow to 4 MiB by default, and
    // the queue of a connection nobody accepted holds little). No more than that: under Wine
    // every page the spool writes and reads back is a round trip through its server, which on a
    // busy machine made 16 MiB take over a minute and a half.
    const std::string body(8 * 1024 * 1024, 'y');
    EXPECT_EQ(messaging::delivery::deliver_core("stalled", "a", body), Route::Spooled);
    const auto rows = spooled("stalled");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].body.size(), body.size());
}

// Whoever holds the port of a dead poll now never receives the perch's mail: the row's
// process is checked before anything is sent.
TEST_F(Delivery, ARowWhosePollIsGoneIsNeverDialled) {
    auto listening = platform::loopback::listen_any_port();
    ASSERT_TRUE(listening);
    testsupport::BackgroundProcess other({TEST_CHILD_BINARY, "pid", "sleep:60000"});
    ASSERT_TRUE(other.read_line(20000));
    const auto other_started = platform::process_identity::start_token(other.pid());
    ASSERT_TRUE(other_started);
    // The poll's pid now held by a process that started after it (a start token of this test's
    // own could fall in the same clock tick as the other's), and a pid no process has.
    const std::pair<std::int64_t, std::uint64_t> rows[] = {{other.pid(), *other_started - 1},
                                                           {4294967295, *other_started}};
    for (const auto& [pid, token] : rows) {
        SCOPED_TRACE(pid);
        plant("gone", "127.0.0.1:" + std::to_string(listening->port), pid, token);
        EXPECT_EQ(messaging::delivery::deliver_core("gone", "a", "m"), Route::Spooled);
        EXPECT_EQ(state::registry::lookup_address("gone", zibery), std::nullopt);
        EXPECT_FALSE(platform::loopback::wait_readable(listening->socket, 0));  // no connect
    }
    EXPECT_EQ(spooled("gone").size(), 2u);
}

TEST_F(Delivery, TextTheListenerWouldDropGoesToTheSpool) {
    auto listener = messaging::listener::Listener::bind("ear", 500ms);
    ASSERT_TRUE(listener) << listener.error();
    EXPECT_EQ(messaging::delivery::deliver_core("ear", "a", "bad \xC3\x28 bytes"), Route::Spooled);
    ASSERT_EQ(spooled("ear").size(), 1u);
    EXPECT_EQ(spooled("ear")[0].body, "bad \xC3\x28 bytes");
}

TEST_F(Delivery, ContainedStopNeverReachesTheCaller) {
    // A state home that cannot be made stops delivery; fire-and-forget callers go on.
    testsupport::TempDir dir;
    testsupport::write_file(dir.path() / "file", "x");
    testsupport::ScopedEnv bad("KVR_HOME", (dir.path() / "file" / "home").string());
    EXPECT_NO_THROW(messaging::delivery::deliver_body("t", "f", "b"));
}

TEST_F(Delivery, TargetPerchExistsAsksForTheRecordOnly) {
    fs::create_directories(zibery / "no-record");
    testsupport::write_file(zibery / "no-record" / "ready", "");
    testsupport::write_file(zibery / "recorded" / "info.json", "not even json");
    EXPECT_TRUE(messaging::delivery::target_perch_exists("recorded"));
    EXPECT_FALSE(messaging::delivery::target_perch_exists("no-record"));
    EXPECT_FALSE(messaging::delivery::target_perch_exists("missing"));
}

TEST(LoopbackAddress, Parsing) {
    using platform::loopback::parse_address;
    EXPECT_EQ(parse_address("127.0.0.1:50123")->port, 50123);
    EXPECT_EQ(parse_address("127.9.9.9:1")->host, "127.9.9.9");
    EXPECT_TRUE(parse_address("[::1]:80")->v6);
    for (const char* bad : {"", "127.0.0.1", "127.0.0.1:", "127.0.0.1:x", "127.0.0.1:65536",
                            "127.0.0.1:0", "128.0.0.1:80", "[::2]:80", "::1:80", "127.0.0.1:+80"})
        EXPECT_FALSE(parse_address(bad)) << bad;
}

}  // namespace
