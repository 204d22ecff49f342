// Session resume over real perch folders: which perches a session is shown, and their blocks.
#include "hooks/resume.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "state/agent_ids.hpp"
#include "state/zibery.hpp"
#include "support/perch_fixture.hpp"
#include "support/platform_skip.hpp"

namespace fs = std::filesystem;
using perchtest::make_perch;
using perchtest::make_perch_raw;
using testsupport::ScopedCwd;
using testsupport::ScopedEnv;
using testsupport::TempDir;

namespace {

std::uint32_t my_claude() { return platform::process::get_parent_pid().value_or(0); }
std::string my_pid() { return std::to_string(::getpid()); }

std::string resume_output() {
    testing::internal::CaptureStdout();
    hooks::resume::run_with_input("");
    return testing::internal::GetCapturedStdout();
}

}  // namespace

TEST(Resume, ListenerPerchGetsItsBlockAndNoAgentIdsFile) {
    testsupport::TempHome home;
    TempDir project;
    ScopedCwd cwd(project.path());
    ScopedEnv skip("ZIB_SKIP_RESUME", std::nullopt);
    make_perch({.id = "lis", .pid = my_pid(), .parent_pid = my_claude()});
    EXPECT_EQ(resume_output(),
              "<zib-active-perch id=\"lis\" live=\"false\">\n"
              "You have an active zib listener running as \"lis\".\n"
              "\n"
              "Key commands:\n"
              "- Messages arrive via Monitor stream EVENT envelope (primary) or as <zib_messages> "
              "XML (PreToolUse hook). Bash + --once fallback also supported. Process and reply "
              "with $ZIB reply.\n"
              "- Send messages: $ZIB deliver <target> lis or $ZIB send <target> lis\n"
              "- List active agents: $ZIB list\n"
              "- Stop listening: /kvr:listen-stop lis\n"
              "\n"
              "DO NOT run /kvr:listen -- your listener is already active.\n"
              "</zib-active-perch>\n");
    EXPECT_FALSE(fs::exists(project.path() / ".claude" / "LIVE_AGENT_IDS.json"));
}

TEST(Resume, LivePerchIsReattachedAndWarnedOnlyWithoutItsListener) {
    testsupport::TempHome home;
    TempDir project;
    ScopedCwd cwd(project.path());
    ScopedEnv skip("ZIB_SKIP_RESUME", std::nullopt);
    make_perch({.id = "me", .state = "live", .pid = my_pid(), .parent_pid = my_claude()});
    const std::string out = resume_output();
    EXPECT_EQ(out, hooks::resume::active_perch_block("me", true));
    EXPECT_NE(out.find("You are Self. Your Psyche (me-psyche) monitors you"), std::string::npos);
    const auto ids =
        state::agent_ids::read_from(project.path() / ".claude" / "LIVE_AGENT_IDS.json");
    ASSERT_EQ(ids.ids.size(), 1u);
    EXPECT_EQ(ids.ids[0].id, "me");
    EXPECT_EQ(ids.last_used, "");

    make_perch({.id = "me", .state = "live", .pid = "\"BUSY\"", .parent_pid = my_claude()});
    EXPECT_EQ(resume_output(),
              hooks::resume::active_perch_block("me", true) + hooks::resume::orphan_warning("me"));
    EXPECT_NE(hooks::resume::orphan_warning("me").find("$ZIB poll me listen --live\n"),
              std::string::npos);
}

TEST(Resume, OnlyPerchesOfThisSessionThatAreAliveAreShown) {
    ZIB_SKIP_ON_WINDOWS("a Windows file name cannot hold a double quote");
    testsupport::TempHome home;
    TempDir project;
    ScopedCwd cwd(project.path());
    ScopedEnv skip("ZIB_SKIP_RESUME", std::nullopt);
    const auto claude = my_claude();
    make_perch({.id = "a-mine", .pid = my_pid(), .parent_pid = claude});
    make_perch({.id = "b-anyone", .pid = my_pid()});  // no parent_pid: every session's
    make_perch({.id = "c-not-ready", .pid = my_pid(), .ready = false, .parent_pid = claude});
    make_perch({.id = "other", .pid = my_pid(), .parent_pid = claude + 1});
    make_perch({.id = "dead", .parent_pid = claude});  // its pid names no process
    make_perch({.id = "me-psyche", .state = "psyche", .pid = my_pid(), .parent_pid = claude});
    make_perch({.id = "sp", .state = "spine", .pid = my_pid(), .parent_pid = claude});
    make_perch({.id = "to", .state = "touch", .pid = my_pid(), .parent_pid = claude});
    make_perch({.id = "me-w1", .state = "working", .pid = my_pid(), .parent_pid = claude});
    make_perch_raw("broken", "{\"zib_id\":");
    // A folder whose name is no valid id never reaches a path or an attribute.
    make_perch_raw("bad\"name", perchtest::record_text({.id = "bad\"name", .pid = my_pid()}));

    std::vector<std::string> ids;
    for (const auto& [id, record] : hooks::resume::session_perches()) ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"a-mine", "b-anyone", "c-not-ready"}));

    // Each one gets its own blocks, in listing order.
    std::string want;
    for (const auto& [id, record] : hooks::resume::session_perches())
        want += hooks::resume::active_perch_block(id, false);
    EXPECT_EQ(resume_output(), want);

    ScopedEnv skip_now("ZIB_SKIP_RESUME", "1");
    EXPECT_EQ(resume_output(), "");
}

TEST(Resume, ReorientationIsOneHookOutputLineHoldingThePerchBlocks) {
    testsupport::TempHome home;
    make_perch({.id = "me", .state = "live", .pid = "\"BUSY\""});
    testing::internal::CaptureStdout();
    hooks::resume::inject_reorientation("me", true);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(out.ends_with("}\n"));
    EXPECT_EQ(out.find('\n'), out.size() - 1);
    const auto json = nlohmann::json::parse(out);
    EXPECT_EQ(json["hookSpecificOutput"]["hookEventName"], "SessionStart");
    const std::string ctx = json["hookSpecificOutput"]["additionalContext"];
    EXPECT_TRUE(ctx.starts_with("<vantage-reorientation id=\"me\" live=\"true\">\n")) << ctx;
    EXPECT_TRUE(ctx.ends_with("</zib_orphan_warning>\n</vantage-reorientation>")) << ctx;
    EXPECT_NE(ctx.find(hooks::resume::active_perch_block("me", true)), std::string::npos);

    const std::string listener = hooks::resume::reorientation_context("lis", false);
    EXPECT_TRUE(listener.starts_with("<vantage-reorientation id=\"lis\" live=\"false\">\n"));
    EXPECT_NE(listener.find(hooks::resume::active_perch_block("lis", false)), std::string::npos);
}

TEST(Resume, LivePerchWithStoredContextGetsItWithoutThePulseLog) {
    testsupport::TempHome home;
    TempDir project;
    ScopedCwd cwd(project.path());
    ScopedEnv skip("ZIB_SKIP_RESUME", std::nullopt);
    make_perch({.id = "me", .state = "live", .pid = my_pid(), .parent_pid = my_claude()});
    EXPECT_EQ(resume_output().find("<psyche-context"), std::string::npos);

    testsupport::write_file(state::zibery::psyche_dir() / "me.md", "## Status\nrunning\n\n");
    EXPECT_EQ(resume_output(),
              hooks::resume::active_perch_block("me", true) +
                  "<psyche-context id=\"me\">\n## Status\nrunning</psyche-context>\n");
}
