// Frame reading where signals exist: an interrupted wait is made again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>

#include <thread>

#include "messaging/frame.hpp"
#include "support/loopback_peer.hpp"

namespace {

namespace protocol = messaging::frame;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Does nothing on purpose: installing any handler lets SIGALRM interrupt blocking calls instead of
// ending the process.
void on_alarm(int) {}

TEST(Frame, InterruptedWaitsAreRetried) {
    struct sigaction action {};
    action.sa_handler = on_alarm;  // no SA_RESTART: poll and read see EINTR
    struct sigaction old {};
    ASSERT_EQ(::sigaction(SIGALRM, &action, &old), 0);
    // The timer fires every 20 ms while the writer sleeps 300 ms, so the read's wait is
    // interrupted about fifteen times and must be retried each time to still return the frame.
    itimerval every_20ms{{0, 20000}, {0, 20000}};
    ::setitimer(ITIMER_REAL, &every_20ms, nullptr);

    auto pair = loopback_peer::make_pair();
    std::thread writer([&] {
        std::this_thread::sleep_for(300ms);
        EXPECT_TRUE(protocol::write_message(pair.writer, "a", "late", Clock::now() + 60s));
    });
    auto text = protocol::read_message(pair.reader, Clock::now() + 20s);
    writer.join();
    // The timer and the old handler are restored before the ASSERT below, which would otherwise
    // return early and leave SIGALRM firing into later tests.
    itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    ::sigaction(SIGALRM, &old, nullptr);
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(*text, "__REPLY_TO__:a\nlate\n");
}

}  // namespace
