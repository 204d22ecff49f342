// A live agent whose Self's Claude process dies without signing off, through the built binary:
// the wrapper notices, mails the psyche a last brief of the Self's transcript, gives the psyche
// its final turn and ends, leaving nothing running.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/time.hpp"
#include "platform/env.hpp"
#include "platform/spawn.hpp"
#include "state/spool.hpp"
#include "state/zibery.hpp"
#include "support/fake_claude_env.hpp"
#include "support/live_agent_fixture.hpp"
#include "support/perch_fixture.hpp"
#include "support/sleeper.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::eventually;
using testsupport::transcript_turn;

constexpr char kOrphanCliSession[] = "0f8e2c1a-1111-4222-8333-444455556666";
constexpr std::int64_t kOrphanCliCursor = 1713600000;

class OrphanE2e : public perchtest::LiveAgentTest {
  protected:
    testsupport::TempDir config;
    testsupport::TempDir project_parent;
    testsupport::ScopedEnv config_env{"CLAUDE_CONFIG_DIR", config.path().string()};
    // The Self stays gone: its grace period need not be waited out.
    testsupport::ScopedEnv timing{"ZIB_TEST_TIMING", "orphan-grace=200"};
};

TEST_F(OrphanE2e, SelfWhoseClaudeProcessDiedGetsItsPsycheSignedOffWithAFinalTurn) {
    const fs::path project = project_parent.path() / "proj";
    fs::create_directories(project);
    testsupport::Sleeper self_claude(false);
    make_agent({.session = kOrphanCliSession,
                .parent_pid = self_claude.pid(),
                .extra = ",\"cwd\":" + json(project.string()).dump()});
    testsupport::write_file(state::zibery::last_commune_epoch_path("t"),
                            std::to_string(kOrphanCliCursor));
    testsupport::write_file(
        config.path() / "projects" / state::zibery::encode_project_path(project) /
            (std::string(kOrphanCliSession) + ".jsonl"),
        transcript_turn("user", kOrphanCliCursor + 5, "fix the parser") + "\n" +
            transcript_turn("assistant", kOrphanCliCursor + 6, "parser fixed") + "\n");
    claude.script(R"({"rules":[{"match":"init_signoff","steps":[{"result":"farewell"}]},
        {"match":"QQHELLO","steps":[{"result":"noted"}]}],
        "default":{"result":"<zib:brief>Self fixed the parser.</zib:brief>"}})");

    const testsupport::KnownProcess known = start_wrapper();
    ASSERT_NE(known.pid, 0u);
    ASSERT_TRUE(eventually(
        [&] { return log().find("ready file exists: true") != std::string::npos; }, 30000))
        << log();

    // The Self's window closes; the next message wakes the wrapper, whose next iteration finds
    // the Self gone.
    self_claude.end();
    ASSERT_EQ(
        testsupport::run_zib({"send", "t-psyche", "alice"}, {.stdin_text = "QQHELLO"}).exit_code,
        0);
    ASSERT_TRUE(eventually([&] { return known.gone(); }, 60000)) << log();

    const auto calls = claude.calls();
    ASSERT_EQ(calls.size(), 5u) << log();
    EXPECT_EQ(calls[0]["args"][1], "--session-id");
    EXPECT_NE(calls[1]["stdin"].get<std::string>().find("QQHELLO"), std::string::npos);
    EXPECT_EQ(calls[2]["env"]["ZIB_ECHO_COMMUNE"], "1");
    // The last brief reaches the psyche before it takes its leave, in the same session.
    const std::string brief = calls[3]["stdin"];
    EXPECT_TRUE(brief.starts_with(R"(<EVENT type="echo_commune")")) << brief;
    EXPECT_NE(brief.find("Self fixed the parser."), std::string::npos) << brief;
    const std::string final_turn = calls[4]["stdin"];
    EXPECT_TRUE(final_turn.starts_with(R"(<EVENT type="init_signoff" timestamp=")")) << final_turn;
    EXPECT_TRUE(final_turn.ends_with(">Signoff initiated by Self</EVENT>")) << final_turn;
    EXPECT_EQ(calls[3]["args"][2], calls[0]["args"][2]);
    EXPECT_EQ(calls[4]["args"][2], calls[0]["args"][2]);

    // Nothing is left to greet the next generation.
    auto rows = state::spool::peek_all("t-psyche", home.zibery());
    ASSERT_TRUE(rows);
    EXPECT_TRUE(rows->empty());

    const std::string text = log();
    std::size_t at = 0;
    for (const char* line :
         {"poll iteration 2 starting",
          "[ECHO-FIRE] orphan-path: spawning _echo-commune --force (no timeout)",
          "[ECHO-FIRE] orphan-path: exit=0 stdout_bytes=",
          "Self parent session is gone (orphan detected via parent_pid), triggering INIT_SIGNOFF",
          "Self parent confirmed gone after grace period, proceeding with INIT_SIGNOFF",
          "orphan confirmed, breaking inner-poll loop",
          "echo-commune brief waiting ahead of the sign-off — feeding it first",
          "[PSYCHE] final session exit=0", "wrapper exiting",
          "cleanup: psyche perch taken offline"}) {
        const auto found = text.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << text;
        at = found;
    }
    for (const auto& call : calls) EXPECT_TRUE(testsupport::FakeClaude::ended(call));
    EXPECT_FALSE(perchtest::recorded_process(psyche_dir));
    EXPECT_FALSE(fs::exists(psyche_dir / "ready"));
}

}  // namespace
