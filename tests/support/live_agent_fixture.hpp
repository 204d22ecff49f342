#pragma once
// The live agent the wrapper tests work with: the Self `t` and its psyche `t-psyche` as perches
// in a fresh state home, the scriptable `claude` first on PATH, and the psyche wrapper (its
// state in this process, or the real process) with what a test reads of it.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "live/wrapper/wrapper.hpp"
#include "platform/env.hpp"
#include "platform/spawn.hpp"
#include "state/spool.hpp"
#include "support/fake_claude_env.hpp"
#include "support/perch_fixture.hpp"
#include "support/test_support.hpp"

namespace perchtest {

class LiveAgentTest : public ::testing::Test {
  protected:
    // The Self's perch (live, its listener busy) with what `self` adds (a session, a folder),
    // and the psyche's.
    void make_agent(PerchSpec self = {}) {
        self.id = "t";
        self.state = "live";
        self.pid = "\"BUSY\"";
        self_dir = make_perch(self);
        psyche_dir = make_perch({.id = "t-psyche", .state = "psyche", .pid = "\"BUSY\""});
    }
    // The wrapper of generation 0, to run in this process; its children are `exe`.
    static live::wrapper::WrapperState make_state(std::uint64_t period = 1200,
                                                  const fs::path& exe = testsupport::zib_binary()) {
        live::wrapper::WrapperState state("t", period, 0, "t-psyche-0-00-00");
        state.exe = exe;
        return state;
    }
    // The wrapper as its own process, started as `live start` starts it.
    testsupport::KnownProcess start_wrapper(const fs::path& exe = testsupport::zib_binary()) {
        auto pid = platform::spawn::spawn_detached_no_inherit(
            exe.string(), {"_psyche-wrapper", "--", "t", "1200", "0", "t-psyche-0-00-00"},
            platform::env::snapshot());
        EXPECT_TRUE(pid) << (pid ? "" : pid.error());
        return started.emplace_back(pid ? *pid : 0);
    }
    // Whatever a failed test left running goes with it.
    void TearDown() override {
        for (const auto& process : started) process.end();
    }

    std::string log() const { return testsupport::read_file(psyche_dir / "wrapper.log"); }
    bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }
    bool wait_log(const std::string& text, int timeout_ms = 30000) const {
        return testsupport::eventually([&] { return logged(text); }, timeout_ms);
    }
    std::vector<state::spool::SpoolRow> rows(const std::string& id) const {
        return spool_rows(id, home.zibery());
    }

    testsupport::TempHome home;
    testsupport::FakeClaude claude;
    fs::path self_dir, psyche_dir;
    std::vector<testsupport::KnownProcess> started;
};

}  // namespace perchtest
