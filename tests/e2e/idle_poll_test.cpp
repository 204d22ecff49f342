// A streaming poll with nothing to do waits without cost: it changes nothing on disk and does
// not wake, yet a row kept in its spool or an alarm set meanwhile reaches it at once (long
// before the slow safety round that backs the change notification up). Runs wherever the
// binary runs: on Windows the perch folder's change notification is what is tested.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "platform/folder_watch.hpp"
#include "platform/wake.hpp"
#include "state/registry.hpp"
#include "state/spool.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::BackgroundProcess;
using testsupport::eventually;
using testsupport::run_zib;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Well within the safety round (30 s): an answer this fast came from a notification.
constexpr int kPromptlyMs = 10000;

class IdlePoll : public ::testing::Test {
  protected:
    testsupport::TempHome home;

    // A streaming poll of `id` that has finished its first round: a live message went through.
    std::unique_ptr<BackgroundProcess> start(const std::string& id) {
        auto poll = std::make_unique<BackgroundProcess>(
            std::vector<std::string>{testsupport::zib_binary().string(), "poll", id});
        EXPECT_TRUE(eventually([&] {
            return state::registry::lookup_pid(id, home.zibery()) ==
                   static_cast<std::uint32_t>(poll->pid());
        })) << poll->err();
        EXPECT_EQ(run_zib({"send", id, "warm"}, {.stdin_text = "up"}).exit_code, 0);
        EXPECT_EQ(poll->read_line(kPromptlyMs), "<EVENT type=\"msg\" from=\"warm\">up</EVENT>");
        // Done with it only once its delivery is recorded (after the line); reading the count
        // changes no file.
        EXPECT_TRUE(eventually([&] {
            const auto n = state::spool::pending_count(id, home.zibery());
            return n && *n == 0;
        }));
        return poll;
    }
};

#ifndef _WIN32
// True while `pid` sleeps (its state in /proc/<pid>/stat is "S").
bool sleeping(int pid) {
    const std::string stat = testsupport::read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto end_of_name = stat.rfind(')');
    return end_of_name != std::string::npos && stat.compare(end_of_name, 4, ") S ") == 0;
}
#endif

TEST_F(IdlePoll, ChangesNothingOnDiskAndDoesNotWake) {
    const auto poll = start("ida");
#ifndef _WIN32
    // Its delivery recorded, the poll's next sleep is its wait: counting starts from there.
    ASSERT_TRUE(eventually([&] { return sleeping(poll->pid()); }));
#endif
    platform::folder_watch::FolderWatch watch;
    ASSERT_TRUE(watch.add(home.zibery() / "ida", {}).has_value());
#ifndef _WIN32
    const auto io_before = testsupport::proc_figures(poll->pid(), "io");
    const auto status_before = testsupport::proc_figures(poll->pid(), "status");
#endif
    // The window itself: four rounds of a poll that looked every 500 ms.
    const auto waitables = watch.waitables();
    EXPECT_FALSE(platform::wake::wait(waitables, Clock::now() + 2s).has_value())
        << "something in the perch folder changed";
#ifndef _WIN32
    const auto io_after = testsupport::proc_figures(poll->pid(), "io");
    const auto status_after = testsupport::proc_figures(poll->pid(), "status");
    EXPECT_EQ(io_after.at("write_bytes:"), io_before.at("write_bytes:"));
    EXPECT_EQ(io_after.at("syscw:"), io_before.at("syscw:"));
    EXPECT_EQ(status_after.at("voluntary_ctxt_switches:"),
              status_before.at("voluntary_ctxt_switches:"))
        << "the poll woke";
#endif
    // Still there, and still answering.
    ASSERT_EQ(run_zib({"send", "ida", "x"}, {.stdin_text = "after"}).exit_code, 0);
    EXPECT_EQ(poll->read_line(kPromptlyMs), "<EVENT type=\"msg\" from=\"x\">after</EVENT>");
}

TEST_F(IdlePoll, ARowKeptInItsSpoolShowsAtOnce) {
    const auto poll = start("ike");
    ASSERT_TRUE(state::spool::spool_message("ike", "kept", "by the spool", home.zibery()));
    EXPECT_EQ(poll->read_line(kPromptlyMs),
              "<EVENT type=\"msg\" from=\"kept\">by the spool</EVENT>");
    // A deferred row is the hooks' and does not reach the stream; the next one does.
    ASSERT_TRUE(state::spool::spool_message_deferred("ike", "d", "for the hooks", home.zibery()));
    ASSERT_TRUE(state::spool::spool_message("ike", "kept", "second", home.zibery()));
    EXPECT_EQ(poll->read_line(kPromptlyMs), "<EVENT type=\"msg\" from=\"kept\">second</EVENT>");
}

TEST_F(IdlePoll, AnAlarmSetWhileItWaitsFiresOnTime) {
    const auto poll = start("ivy");
    const auto set = run_zib({"new-alarm", "ivy", "+0m", "--", "stand", "up"});
    ASSERT_EQ(set.exit_code, 0) << set.err;
    const auto line = poll->read_line(kPromptlyMs);
    ASSERT_TRUE(line.has_value()) << poll->err();
    EXPECT_TRUE(line->starts_with("<EVENT type=\"msg\" from=\"ivy\">TIMED PULSE (target="))
        << *line;
    EXPECT_TRUE(eventually(
        [&] { return testsupport::read_file(home.home() / "pulses" / "ivy.json") == "[]"; }));
}

}  // namespace
