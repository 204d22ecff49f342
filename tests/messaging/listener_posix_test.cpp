// Listener cases that need a second process made by fork.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "messaging/frame.hpp"
#include "messaging/listener.hpp"
#include "state/registry.hpp"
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
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto conn = loopback_peer::connect_to(port);
        if (!protocol::write_message(conn, "a", "hi", Clock::now() + 20s)) ::_exit(1);
        ::_exit(platform::loopback::wait_first_byte(conn, Clock::now() + 20s) == protocol::kKept
                    ? 0
                    : 2);
    }
    EXPECT_EQ(kept_message::next(l, zibery), (protocol::Message{"a", "hi"}));
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(ListenerProcessTest, TeardownKeepsANewerListenersRow) {
    auto l = bind("perch");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(registry::register_address("perch", "127.0.0.1:9", zibery) ? 0 : 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    l.shutdown();
    EXPECT_EQ(registry::lookup_address("perch", zibery), "127.0.0.1:9");
}

}  // namespace
