// The echo-commune cadence through the built binary: the idle hook marks a live Self idle, the
// mark grows older than the window, and the psyche wrapper started as a live start would gets
// exactly one brief of the Self's transcript and goes on answering messages.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/time.hpp"
#include "platform/env.hpp"
#include "platform/local_time.hpp"
#include "platform/spawn.hpp"
#include "state/spool.hpp"
#include "state/zibery.hpp"
#include "support/fake_claude_env.hpp"
#include "support/live_agent_fixture.hpp"
#include "support/perch_fixture.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::eventually;
using testsupport::run_zib;

constexpr char kCadenceSession[] = "0f8e2c1a-1111-4222-8333-444455556666";
constexpr char kCadencePrior[] = "9a8b7c6d-1111-4222-8333-444455556666";
constexpr std::int64_t kCadenceCursor = 1713600000;

class EchoCadenceE2e : public perchtest::LiveAgentTest {
  protected:
    void SetUp() override {
        fs::create_directories(project);
        make_agent(
            {.session = kCadenceSession, .extra = ",\"cwd\":" + json(project.string()).dump()});
        testsupport::write_file(state::zibery::last_commune_epoch_path("t"),
                                std::to_string(kCadenceCursor));
        for (const char* session : {kCadenceSession, kCadencePrior})
            testsupport::write_file(
                config.path() / "projects" / state::zibery::encode_project_path(project) /
                    (std::string(session) + ".jsonl"),
                json{{"type", "user"},
                     {"timestamp", *platform::local_time::format_utc_iso(kCadenceCursor + 5)},
                     {"message", {{"role", "user"}, {"content", "fix the parser"}}}}
                        .dump() +
                    "\n");
    }
    void TearDown() override {
        // The wrapper, and its inner poll.
        LiveAgentTest::TearDown();
        if (auto poll = perchtest::recorded_process(psyche_dir))
            platform::spawn::terminate_pid(*poll);
    }
    // Host runs whose arguments or standard input hold `text`.
    std::size_t calls_with(std::string_view text, bool in_args) const {
        std::size_t n = 0;
        for (const auto& call : claude.calls()) {
            const std::string where =
                in_args ? call["args"].dump() : call["stdin"].get<std::string>();
            if (where.find(text) != std::string::npos) ++n;
        }
        return n;
    }

    testsupport::TempDir config;
    testsupport::ScopedEnv config_env{"CLAUDE_CONFIG_DIR", config.path().string()};
    testsupport::ScopedEnv session_env{"ZIB_SESSION_ID", std::nullopt};
    testsupport::TempDir project_parent;
    fs::path project = project_parent.path() / "proj";
};

TEST_F(EchoCadenceE2e, SelfIdlePastTheWindowGivesThePsycheExactlyOneBrief) {
    claude.script(R"({"rules":[
        {"match":"haiku","steps":[{"result":"<zib:brief>Parser fixed.</zib:brief>"}]},
        {"match":"QQAFTER","steps":[{"result":"<zib:reply>after</zib:reply>"}]}]})");
    const auto idle =
        run_zib({"hook-idle"}, {.stdin_text = json{{"session_id", kCadenceSession}}.dump()});
    ASSERT_EQ(idle.exit_code, 0) << idle.err;
    ASSERT_TRUE(fs::exists(psyche_dir / ".more-done"));
    // The Self has been idle for 16 minutes.
    fs::last_write_time(psyche_dir / ".more-done", fs::file_time_type::clock::now() - 16min);

    const auto wrapper = start_wrapper();

    constexpr std::string_view kBrief =
        "<EVENT type=\"echo_commune\" from=\"t-psyche\" timestamp=\"";
    ASSERT_TRUE(eventually([&] { return calls_with(kBrief, false) == 1; }, 30000)) << log();
    EXPECT_FALSE(fs::exists(psyche_dir / ".more-done"));

    // Later iterations fire nothing more: a message after the brief is answered, and by then
    // the cadence has looked again.
    ASSERT_EQ(run_zib({"send", "t-psyche", "bo"}, {.stdin_text = "QQAFTER"}).exit_code, 0);
    ASSERT_TRUE(eventually([&] { return rows("bo").size() == 1; }, 30000)) << log();
    EXPECT_EQ(rows("bo")[0].body, "after");
    EXPECT_EQ(calls_with("haiku", true), 1u);
    EXPECT_EQ(calls_with(kBrief, false), 1u);
    EXPECT_NE(calls_with("Parser fixed.</EVENT>", false), 0u);
    std::size_t spawns = 0;
    const std::string text = log();
    for (auto at = text.find("[ECHO-FIRE] spawned _echo-commune"); at != std::string::npos;
         at = text.find("[ECHO-FIRE] spawned _echo-commune", at + 1))
        ++spawns;
    EXPECT_EQ(spawns, 1u) << text;

    ASSERT_EQ(run_zib({"live", "signoff", "t"}).exit_code, 0);
    EXPECT_TRUE(eventually([&] { return wrapper.gone(); }, 30000)) << log();
}

TEST_F(EchoCadenceE2e, RequestFromTheSelfStartsASummariserFromAnyoneElseItIsJustAMessage) {
    claude.script(R"({"rules":[
        {"match":"haiku","steps":[{"result":"<zib:brief>Cleared session.</zib:brief>"}]}]})");
    const auto wrapper = start_wrapper();
    const std::string request = std::string("FIRE_ECHO_COMMUNE_NOW prior_session=") +
                                kCadencePrior + " forward_to_self=true source=clear";
    ASSERT_EQ(run_zib({"send", "t-psyche", "mallory"}, {.stdin_text = request}).exit_code, 0);
    ASSERT_EQ(run_zib({"send", "t-psyche", "t"}, {.stdin_text = request}).exit_code, 0);

    // The Self's request: a forced summariser for the cleared session, its brief mailed to the
    // Self as well (the Self does not listen here, so it waits in its spool).
    ASSERT_TRUE(eventually([&] { return rows("t").size() == 1; }, 30000)) << log();
    EXPECT_TRUE(rows("t")[0].body.ends_with(">Cleared session.</EVENT>")) << rows("t")[0].body;
    EXPECT_NE(log().find(std::string("[FIRE-EC] dispatching: prior_session=") + kCadencePrior +
                         " forward_to_self=true source=clear"),
              std::string::npos);
    // Mallory's reached the psyche as an ordinary message; the Self's never did.
    ASSERT_TRUE(eventually(
        [&] { return calls_with("<EVENT type=\"msg\" from=\"mallory\">FIRE_ECHO", false) == 1; },
        30000))
        << log();
    EXPECT_EQ(calls_with("<EVENT type=\"msg\" from=\"t\">", false), 0u);
    EXPECT_EQ(calls_with("haiku", true), 1u);

    ASSERT_EQ(run_zib({"live", "signoff", "t"}).exit_code, 0);
    EXPECT_TRUE(eventually([&] { return wrapper.gone(); }, 30000)) << log();
}

}  // namespace
