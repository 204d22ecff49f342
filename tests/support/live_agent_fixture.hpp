#pragma once
// The live agents the tests work with, the scriptable `claude` first on PATH in a fresh state
// home. LiveAgentTest: the Self `t` and its psyche `t-psyche` as perches, and the psyche wrapper
// (its state in this process, or the real process). LiveCliAgentTest: agents started as a user
// starts them, through `live` of the built binary, from a project folder.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "live/wrapper/wrapper.hpp"
#include "platform/env.hpp"
#include "platform/spawn.hpp"
#include "platform/this_process.hpp"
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

// The number a pid file holds; 0 for an empty or missing file.
inline std::uint32_t pid_in(const fs::path& file) {
    const std::string text = testsupport::read_file(file);
    return text.empty() ? 0 : static_cast<std::uint32_t>(std::stoul(text));
}

class LiveCliAgentTest : public ::testing::Test {
  protected:
    void SetUp() override { fs::create_directories(project); }
    // Every agent of the state home is stopped; a test's own leftovers are its own to end.
    void TearDown() override { (void)live({"stop", "--all"}); }

    testsupport::RunResult live(std::vector<std::string> args, std::string stdin_text = "") {
        args.insert(args.begin(), "live");
        return testsupport::run_zib(args, {.stdin_text = std::move(stdin_text), .cwd = project});
    }
    testsupport::RunResult send(const std::string& to, const std::string& from,
                                const std::string& body) {
        return testsupport::run_zib({"send", to, from}, {.stdin_text = body});
    }
    // A Self perch of a running Claude Code session (this test process stands for it).
    void self_perch(const std::string& id, const std::string& session = "") {
        make_perch({.id = id,
                    .state = "live",
                    .session = session,
                    .pid = "\"BUSY\"",
                    .parent_pid = platform::this_process::pid(),
                    .extra = ",\"cwd\":" + nlohmann::json(project.string()).dump()});
    }
    fs::path pid_file(const std::string& self = "t") const {
        return home.zibery() / (".psyche-wrapper-" + self + ".pid");
    }
    fs::path psyche_dir(const std::string& self = "t") const {
        return home.zibery() / (self + "-psyche");
    }
    std::string log(const std::string& self = "t") const {
        return testsupport::read_file(psyche_dir(self) / "wrapper.log");
    }
    bool wait_log(const std::string& text, const std::string& self = "t") const {
        return testsupport::eventually([&] { return log(self).find(text) != std::string::npos; },
                                       30000);
    }
    std::vector<state::spool::SpoolRow> rows(const std::string& id) const {
        return spool_rows(id, home.zibery());
    }

    testsupport::TempHome home;
    testsupport::TempDir tmp;
    testsupport::TempDir config;
    testsupport::ScopedEnv config_env{"CLAUDE_CONFIG_DIR", config.path().string()};
    testsupport::ScopedEnv session_env{"ZIB_SESSION_ID", std::nullopt};
    testsupport::ScopedEnv handoff_env{"KVR_WRAPPER_HANDOFF", std::nullopt};
    testsupport::FakeClaude claude;
    fs::path project = tmp.path() / "proj";
};

}  // namespace perchtest
