// Listener cases that need a second process made by fork.
#include <gtest/gtest.h>

#include "messaging/frame.hpp"
#include "messaging/listener.hpp"
#include "platform/folder_watch.hpp"
#include "state/registry.hpp"
#include "support/forked_children_posix.hpp"
#include "support/kept_message.hpp"
#include "support/loopback_peer.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace protocol = messaging::frame;
namespace registry = state::registry;
using Clock = std::chrono::steady_clock;
using messaging::listener::Listener;
using namespace std::chrono_literals;

class ListenerProcessTest : public ::testing::Test {
  protected:
    testsupport::TempHome home;
    fs::path zibery = home.zibery();

    Listener bind(const char* id) {
        auto l = Listener::bind(id, 500ms);
        if (!l) throw std::runtime_error(l.error());
        return std::move(*l);
    }
};

TEST_F(ListenerProcessTest, DeliversOneFrameFromASenderProcess) {
    auto l = bind("perch");
    const std::uint16_t port = l.port();
    testsupport::ForkedChildren sender(1, [&](int) {
        auto conn = loopback_peer::connect_to(port);
        if (!protocol::write_message(conn, "a", "hi", Clock::now() + 20s)) return 1;
        return platform::loopback::wait_first_byte(conn, Clock::now() + 20s) == protocol::kKept ? 0
                                                                                                : 2;
    });
    EXPECT_EQ(kept_message::next(l, zibery), (protocol::Message{"a", "hi"}));
    EXPECT_EQ(sender.wait(), 0);
}

TEST_F(ListenerProcessTest, TeardownKeepsANewerListenersRow) {
    auto l = bind("perch");
    testsupport::ForkedChildren newer(
        1, [&](int) { return registry::register_address("perch", "127.0.0.1:9", zibery) ? 0 : 1; });
    ASSERT_EQ(newer.wait(), 0);
    l.shutdown();
    EXPECT_EQ(registry::lookup_address("perch", zibery), "127.0.0.1:9");
}

// The look whether the registry still names a listener writes nothing while nobody changed the
// registry: opening it would make SQLite create its journal files and write their shared memory
// each time. A repair that removes the row is still seen, and the row comes back.
TEST(ListenerRegistryLook, AnUnchangedRegistryIsLookedAtWithoutWriting) {
    testsupport::TempHome home;
    auto listener = Listener::bind("idler", 500ms);
    ASSERT_TRUE(listener) << listener.error();
    listener->register_again_if_missing();  // the first look opens it
    // An open makes the journal files beside the registry and removes them at its close: the
    // folder's entries change, and so does its time.
    const auto folder = [&] { return platform::folder_watch::stamp(home.zibery()); };
    const auto before = folder();
    for (int i = 0; i < 20; ++i) listener->register_again_if_missing();
    EXPECT_EQ(folder(), before);
    EXPECT_FALSE(fs::exists(home.zibery() / ".registry-wal"));
    EXPECT_FALSE(fs::exists(home.zibery() / ".registry-shm"));

    ASSERT_TRUE(registry::unregister("idler", home.zibery()));
    listener->register_again_if_missing();
    EXPECT_EQ(registry::lookup_pid("idler", home.zibery()), static_cast<std::uint32_t>(::getpid()));
    listener->shutdown();
}

}  // namespace
