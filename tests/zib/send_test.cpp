// Delivery: live over loopback when the target listens, otherwise into its spool.
#include "zib/send.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "common/listener.hpp"
#include "common/raw_sql.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/types.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zib::send::Route;

// Each test gets its own temporary home, and deliveries and spool reads go to its zibery folder.
// `self` is this test process's pid, so a registry row or perch record carrying it names a process
// that is surely alive.
class Delivery : public ::testing::Test {
protected:
    testsupport::TempHome home;
    fs::path zibery = home.zibery();
    const std::uint32_t self = static_cast<std::uint32_t>(::getpid());

    // The folder is made up front so that spool and registry calls find their parent directory.
    void SetUp() override { fs::create_directories(zibery); }

    // Gives an empty list both when the target has no rows and when `peek_all` returns no value,
    // so tests can check sizes either way.
    std::vector<common::spool::SpoolRow> spooled(const std::string& id) {
        auto rows = common::spool::peek_all(id, zibery);
        return rows ? *rows : std::vector<common::spool::SpoolRow>{};
    }
    // A registry row for `id` with any address text and pid.
    void plant(const std::string& id, const std::string& address, std::int64_t pid) {
        // `register_address` writes the row, and then its pid column is overwritten straight in
        // the registry database. This lets a test choose whether the row's owner is alive.
        ASSERT_TRUE(common::registry::register_address(id, address, zibery));
        rawsql::Db(zibery / ".registry")
            .exec("UPDATE agents SET pid = " + std::to_string(pid) + " WHERE id = '" + id + "'");
    }
    // A loopback port on which nothing listens.
    static std::uint16_t closed_port() {
        // Binding to port 0 makes the kernel pick a free loopback port, and `getsockname` reads it
        // back. Closing the socket then leaves a port on which nothing listens, so any dial to it
        // is refused.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        ::close(fd);
        return ntohs(a.sin_port);
    }
};

// With no registry row the message goes to the spool. The row keeps the sender and body, counts as
// one pending non-deferred message, and leaves a `.has-messages` marker in the target's folder.
TEST_F(Delivery, UnregisteredTargetGetsASpoolRow) {
    EXPECT_EQ(zib::send::deliver_core("nobody", "alice", "hello"), Route::Spooled);
    const auto rows = spooled("nobody");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].from_id, "alice");
    EXPECT_EQ(rows[0].body, "hello");
    EXPECT_EQ(common::spool::pending_count_non_deferred("nobody", zibery).value_or(-1), 1);
    EXPECT_TRUE(fs::exists(zibery / "nobody" / ".has-messages"));
}

// Both rows point at the same closed port, so every dial fails. Only a failed dial whose recorded
// pid names no process removes the row.
TEST_F(Delivery, DeadListenersRowIsRemovedALiveOnesKept) {
    const std::string address = "127.0.0.1:" + std::to_string(closed_port());
    plant("gone", address, 4294967295);  // no such process
    EXPECT_EQ(zib::send::deliver_core("gone", "a", "m1"), Route::Spooled);
    EXPECT_FALSE(common::registry::lookup_address("gone", zibery));

    // The owner is alive, so a refused connection is not taken as proof that the listener is gone.
    plant("busy", address, self);  // alive, but not accepting
    EXPECT_EQ(zib::send::deliver_core("busy", "a", "m2"), Route::Spooled);
    EXPECT_EQ(common::registry::lookup_address("busy", zibery), address);
    EXPECT_EQ(spooled("gone").size(), 1u);
    EXPECT_EQ(spooled("busy").size(), 1u);
}

// None of these is a dialable loopback address: some are malformed, some are not loopback, and
// some have an out-of-range port. Each one is planted under the same id and spooled.
TEST_F(Delivery, OnlyLoopbackAddressesAreDialled) {
    for (const char* address : {"not an address", "10.1.2.3:5000", "[2001:db8::1]:5000",
                                "127.0.0.1:0", "127.0.0.1:70000", "localhost:5000"}) {
        SCOPED_TRACE(address);
        plant("odd", address, 4294967295);
        EXPECT_EQ(zib::send::deliver_core("odd", "a", "x"), Route::Spooled);
        // Nothing was dialled, so the row is no proof of a dead listener: it stays.
        EXPECT_EQ(common::registry::lookup_address("odd", zibery), address);
    }
    // One spool row is added per pass through the loop.
    EXPECT_EQ(spooled("odd").size(), 6u);
}

// A live frame from `deliver_core` is a `__REPLY_TO__:<sender>` line followed by the body and a
// newline. The anonymous form sends only the body line.
TEST_F(Delivery, ListeningTargetReadsOneFrameAndNothingIsSpooled) {
    auto listener = common::listener::Listener::bind("ear", 500ms);
    ASSERT_TRUE(listener) << listener.error();
    EXPECT_EQ(zib::send::deliver_core("ear", "alice", "hi"), Route::Live);
    EXPECT_EQ(listener->accept_blocking_until(std::chrono::steady_clock::now() + 5s),
              "__REPLY_TO__:alice\nhi\n");
    zib::send::deliver_body_anonymous("ear", "anon");
    EXPECT_EQ(listener->accept_blocking_until(std::chrono::steady_clock::now() + 5s), "anon\n");
    EXPECT_TRUE(spooled("ear").empty());
}

// The body is not valid UTF-8, because 0xC3 opens a two-byte sequence but 0x28 is not a
// continuation byte. It is spooled unchanged even though a listener is up.
TEST_F(Delivery, TextTheListenerWouldDropGoesToTheSpool) {
    auto listener = common::listener::Listener::bind("ear", 500ms);
    ASSERT_TRUE(listener) << listener.error();
    EXPECT_EQ(zib::send::deliver_core("ear", "a", "bad \xC3\x28 bytes"), Route::Spooled);
    ASSERT_EQ(spooled("ear").size(), 1u);
    EXPECT_EQ(spooled("ear")[0].body, "bad \xC3\x28 bytes");
}

TEST_F(Delivery, ContainedStopNeverReachesTheCaller) {
    // A state home that cannot be made stops delivery; fire-and-forget callers go on.
    testsupport::TempDir dir;
    testsupport::write_file(dir.path() / "file", "x");
    // A home path that lies under a regular file can never be created.
    testsupport::ScopedEnv bad("KVR_HOME", (dir.path() / "file" / "home").string());
    EXPECT_NO_THROW(zib::send::deliver_body("t", "f", "b"));
}

// Each helper perch has an optional record and an optional ready file. A record's pid is raw JSON
// text, so it can be a number or a string.
TEST_F(Delivery, OnlinePredicates) {
    auto perch = [&](const std::string& id, std::optional<std::string> record, bool ready) {
        fs::create_directories(zibery / id);
        if (record) testsupport::write_file(zibery / id / "info.json", *record);
        if (ready) testsupport::write_file(zibery / id / "ready", "");
    };
    auto record = [](std::string pid, std::optional<std::uint32_t> parent) {
        return R"({"zib_id":"x","started":"s","mode":"listen","pid":)" + pid +
               R"(,"session_id":"","state":"listener")" +
               (parent ? ",\"parent_pid\":" + std::to_string(*parent) : std::string()) + "}";
    };
    const std::string me = std::to_string(self);
    perch("no-ready", record(me, std::nullopt), false);
    perch("busy", record("\"BUSY\"", std::nullopt), true);
    perch("no-record", std::nullopt, true);
    perch("dead-live-parent", record("4294967295", self), true);
    perch("dead-no-parent", record("4294967295", std::nullopt), true);
    perch("alive", record(me, std::nullopt), true);
    const std::pair<const char*, bool> cases[] = {
        {"no-ready", false},        {"busy", true},  {"no-record", true}, {"dead-live-parent", true},
        {"dead-no-parent", false}, {"alive", true}, {"missing", false},
    };
    // A ready file is required. Beyond that, a record that is missing, marked busy, or whose pid
    // is dead but whose parent is alive still counts as online. A dead pid with no parent, or a
    // missing folder, counts as offline.
    for (const auto& [id, online] : cases) EXPECT_EQ(zib::send::is_target_online(id), online) << id;
    EXPECT_TRUE(zib::send::target_perch_exists("alive"));
    // Existence needs the record: a folder with only a ready file does not count.
    EXPECT_FALSE(zib::send::target_perch_exists("no-record"));
    EXPECT_FALSE(zib::send::target_perch_exists("missing"));
}

// Only `127.x.x.x` hosts and bracketed `[::1]` are accepted, with an unsigned port from 1 to
// 65535.
TEST(LoopbackAddress, Parsing) {
    EXPECT_EQ(zib::send::parse_loopback_address("127.0.0.1:50123")->port, 50123);
    EXPECT_EQ(zib::send::parse_loopback_address("127.9.9.9:1")->host, "127.9.9.9");
    EXPECT_TRUE(zib::send::parse_loopback_address("[::1]:80")->v6);
    for (const char* bad : {"", "127.0.0.1", "127.0.0.1:", "127.0.0.1:x", "127.0.0.1:65536",
                            "127.0.0.1:0", "128.0.0.1:80", "[::2]:80", "::1:80", "127.0.0.1:+80"})
        EXPECT_FALSE(zib::send::parse_loopback_address(bad)) << bad;
}

}  // namespace
