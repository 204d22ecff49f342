// How a psyche wrapper's life ends, through the built binary with the scriptable stand-in as
// `claude`: a perch that cannot be written for a few seconds (as on a full disk) costs the agent
// nothing, one that stays broken ends the wrapper as a crash that the spine revives and the Self
// hears of; a stop request ends the turn under way with everything it started and takes the
// psyche offline; what the turn of a killed wrapper left running is ended by whoever looks next.
#include <gtest/gtest.h>

#include "platform/env.hpp"
#include "platform/spawn.hpp"
#include "platform/stop_signals.hpp"
#include "state/spool.hpp"
#include "support/fake_claude_env.hpp"
#include "support/live_agent_fixture.hpp"
#include "support/perch_fixture.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::contains;
using testsupport::eventually;
using testsupport::KnownProcess;
using testsupport::read_file;

constexpr int kWaitMs = 30000;

class WrapperEnds : public perchtest::LiveCliAgentTest {
  protected:
    // The Self `t`, with a project of its own.
    void SetUp() override {
        LiveCliAgentTest::SetUp();
        self_perch("t");
    }
    void TearDown() override {
        LiveCliAgentTest::TearDown();
        // A spine ends with its ready file.
        std::error_code ec;
        fs::remove(home.zibery() / "sp" / "ready", ec);
        for (const auto& process : started) process.end();
    }

    // `live start t`, and its wrapper.
    KnownProcess start() {
        const auto started_agent = live({"start", "t"});
        EXPECT_EQ(started_agent.exit_code, 0) << started_agent.err;
        return KnownProcess(perchtest::pid_in(pid_file()));
    }
    bool has_row(const std::string& id, const std::string& from, const std::string& start) const {
        for (const auto& row : rows(id))
            if (row.from_id == from && row.body.starts_with(start)) return true;
        return false;
    }
    // The psyche's record cannot be written: where it lies stands a folder, as full a place to
    // write as a full disk. The poll under way may still be reading the record (to add the
    // project's name to it), and on Windows a removed file keeps its name until its last reader
    // lets go: the folder is put there until it stands.
    void break_psyche_record() const {
        const fs::path record = psyche_dir() / "info.json";
        std::error_code ec;
        EXPECT_TRUE(eventually(
            [&] {
                if (!fs::is_directory(record, ec)) {
                    fs::remove(record, ec);
                    fs::create_directory(record, ec);
                }
                return fs::is_directory(record, ec);
            },
            kWaitMs))
            << ec.message() << "\n"
            << log();
    }
    // A turn that starts a child in its own process group (Windows: its job) and then hangs.
    void script_slow_turn() {
        claude.script(R"({"rules":[{"match":"QQSLOW","steps":[{"child_pid_file":)" +
                      testsupport::FakeClaude::quoted(left) + R"(,"touch":)" +
                      testsupport::FakeClaude::quoted(busy) + R"(,"delay_ms":600000}]}]})");
    }
    // Sends the slow turn and waits until its child runs; the turn's own process.
    KnownProcess slow_turn_under_way() {
        EXPECT_EQ(send("t-psyche", "alice", "QQSLOW").exit_code, 0);
        EXPECT_TRUE(
            eventually([&] { return fs::exists(busy) && perchtest::pid_in(left) != 0; }, kWaitMs))
            << log();
        return KnownProcess(claude.calls().back()["pid"].get<std::uint32_t>());
    }

    fs::path left = tmp.path() / "left";
    fs::path busy = tmp.path() / "busy";
    std::vector<KnownProcess> started;
};

TEST_F(WrapperEnds, AFewSecondsOfAPerchThatCannotBeWrittenCostTheAgentNothing) {
    // Three failed polls in a row after pauses of 0.1 and 0.2 s, not 1 and 2.
    testsupport::ScopedEnv timing("ZIB_TEST_TIMING", "retry-first=100");
    claude.script(
        R"({"rules":[{"match":"QQ","steps":[{"result":"<zib:reply>heard</zib:reply>"}]}]})");
    const auto wrapper = start();
    ASSERT_TRUE(
        eventually([&] { return perchtest::recorded_process(psyche_dir()).has_value(); }, kWaitMs))
        << log();

    // The poll under way is not troubled; the ones after this message are.
    break_psyche_record();
    ASSERT_EQ(send("t-psyche", "bo", "QQONE").exit_code, 0);
    ASSERT_TRUE(eventually([&] { return rows("bo").size() == 1; }, kWaitMs)) << log();
    // More failures in a row than ever ended a wrapper before.
    ASSERT_TRUE(wait_log("inner poll failed (3 in a row")) << log();
    fs::remove(psyche_dir() / "info.json");

    // The next poll writes a new record; the same wrapper answers.
    ASSERT_TRUE(
        eventually([&] { return fs::is_regular_file(psyche_dir() / "info.json"); }, kWaitMs))
        << log();
    ASSERT_EQ(send("t-psyche", "bo", "QQTWO").exit_code, 0);
    ASSERT_TRUE(eventually([&] { return rows("bo").size() == 2; }, kWaitMs)) << log();
    EXPECT_EQ(rows("bo")[1].body, "heard");
    EXPECT_FALSE(wrapper.gone());
    EXPECT_EQ(perchtest::pid_in(pid_file()), wrapper.pid);
    EXPECT_TRUE(fs::exists(psyche_dir() / "ready"));
    EXPECT_TRUE(rows("t").empty());
}

TEST_F(WrapperEnds, APerchThatStaysBrokenEndsTheWrapperAsACrashThatTheSpineRevives) {
    perchtest::make_perch({.id = "t-psyche", .state = "psyche", .pid = "\"BUSY\""});
    const std::string record = read_file(psyche_dir() / "info.json");
    break_psyche_record();
    // A pulse period of two seconds: the wrapper waits out failing polls that long.
    const auto pid = platform::spawn::spawn_detached_no_inherit(
        testsupport::zib_binary().string(),
        {"_psyche-wrapper", "--", "t", "2", "0", "t-psyche-0-00-00"}, platform::env::snapshot());
    ASSERT_TRUE(pid) << pid.error();
    const auto& wrapper = started.emplace_back(*pid);
    ASSERT_TRUE(eventually([&] { return wrapper.gone(); }, kWaitMs)) << log();

    EXPECT_TRUE(contains(log(), "giving up: the psyche stays online")) << log();
    // Ended as a crash ends it: the psyche still online, nothing of it running.
    EXPECT_TRUE(fs::exists(psyche_dir() / "ready"));
    EXPECT_FALSE(fs::exists(pid_file()));
    const auto self = rows("t");
    ASSERT_EQ(self.size(), 1u) << log();
    EXPECT_EQ(self[0].from_id, "t-psyche");
    EXPECT_TRUE(
        self[0].body.starts_with("PSYCHE_CRASHED: t-psyche stopped: its inner poll failed "))
        << self[0].body;
    EXPECT_TRUE(contains(self[0].body, "cannot write the perch record of t-psyche"))
        << self[0].body;

    // Once the perch can be written again, the spine's first look revives the agent.
    fs::remove(psyche_dir() / "info.json");
    testsupport::write_file(psyche_dir() / "info.json", record);
    const auto spine = live({"boot-spine", "sp"});
    ASSERT_EQ(spine.exit_code, 0) << spine.err;
    EXPECT_TRUE(
        eventually([&] { return has_row("t", "sp", "PSYCHE_REVIVED: t-psyche "); }, kWaitMs))
        << read_file(home.zibery() / ".sp.log");
}

TEST_F(WrapperEnds, AStopRequestEndsTheTurnWithItsProcessesAndTakesThePsycheOffline) {
    for (const bool mid_turn : {true, false}) {
        SCOPED_TRACE(mid_turn ? "mid-turn" : "in its inner poll");
        std::error_code ec;
        fs::remove(left, ec);
        fs::remove(busy, ec);
        script_slow_turn();
        const auto calls_before = claude.calls().size();
        const auto wrapper = start();
        std::vector<KnownProcess> below;
        if (mid_turn) {
            below.push_back(slow_turn_under_way());
            below.emplace_back(perchtest::pid_in(left));
        } else {
            std::optional<std::uint32_t> poll;
            ASSERT_TRUE(eventually(
                [&] { return (poll = perchtest::recorded_process(psyche_dir())).has_value(); },
                kWaitMs))
                << log();
            below.emplace_back(*poll);
        }

        ASSERT_TRUE(platform::stop_signals::request_stop(wrapper.pid));
        ASSERT_TRUE(eventually([&] { return wrapper.gone(); }, kWaitMs)) << log();
        for (const auto& process : below) EXPECT_TRUE(process.gone()) << process.pid;
        EXPECT_TRUE(contains(log(), "stop requested")) << log();
        EXPECT_FALSE(fs::exists(psyche_dir() / "ready"));
        const auto listed = live({"list"});
        EXPECT_TRUE(contains(listed.out, "psyche offline  wrapper -")) << listed.out;
        // The loop started nothing after the stop: no final turn, no recovery.
        EXPECT_EQ(claude.calls().size() - calls_before, mid_turn ? 2u : 1u) << log();
        ASSERT_EQ(live({"stop", "t"}).exit_code, 0);
    }
}

TEST_F(WrapperEnds, WhatTheTurnOfAKilledWrapperLeftIsEndedByWhoeverLooksNext) {
    for (const std::string road : {"start", "revive", "spine"}) {
        SCOPED_TRACE(road);
        std::error_code ec;
        fs::remove(left, ec);
        fs::remove(busy, ec);
        script_slow_turn();
        const auto wrapper = start();
        const auto turn = slow_turn_under_way();
        const KnownProcess child(perchtest::pid_in(left));

        platform::spawn::kill_pid(wrapper.pid);
        ASSERT_TRUE(eventually([&] { return wrapper.gone() && turn.gone(); }, kWaitMs));
#ifdef _WIN32
        // The turn's job ends everything in it once the killed wrapper's handle to it is gone.
        EXPECT_TRUE(eventually([&] { return child.gone(); }, kWaitMs));
#endif
        if (road == "spine") {
            // An offline Self is not revived; what its dead wrapper left still goes.
            fs::remove(home.zibery() / "t" / "ready");
            ASSERT_EQ(live({"boot-spine", "sp"}).exit_code, 0);
            EXPECT_TRUE(eventually([&] { return child.gone(); }, kWaitMs))
                << read_file(home.zibery() / ".sp-touch.log");
            EXPECT_TRUE(eventually(
                [&] {
                    return contains(read_file(home.zibery() / ".sp.log"),
                                    "t-psyche is dead but its Self is offline; left alone");
                },
                kWaitMs))
                << read_file(home.zibery() / ".sp.log");
        } else {
            const auto again = live({road, "t"});
            ASSERT_EQ(again.exit_code, 0) << again.err;
            EXPECT_TRUE(child.gone());
        }
        ASSERT_EQ(live({"stop", "t"}).exit_code, 0);
    }
}

}  // namespace
