// The delivery hooks as Claude Code runs them: a payload on standard input, hook output JSON on
// standard output, exit 0 whatever happens.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "state/perch_record.hpp"
#include "state/spool.hpp"
#include "state/zibery.hpp"
#include "support/perch_fixture.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::run_zib;

// The session id that every payload below carries. SetUp binds alice's perch to it, so a hook that
// brings this id is a hook of alice's session.
constexpr const char* kHookCliSid = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Builds the payload as raw text. `extra` is spliced in just before the closing brace, so it must
// begin with a comma. For example, payload("X", R"(,"a":1)") ends in
// `"hook_event_name":"X","a":1}`, and with no extra the object closes right after the event name.
std::string payload(const std::string& event, const std::string& extra = "") {
    return R"({"session_id":")" + std::string(kHookCliSid) +
           R"(","transcript_path":"/tmp/t.jsonl","cwd":"/tmp","hook_event_name":")" + event +
           R"(")" + extra + "}";
}
// A Bash tool call from alice's session, with the fields a real PreToolUse brings.
const std::string kPreToolUse = payload(
    "PreToolUse",
    R"(,"permission_mode":"default","tool_name":"Bash","tool_input":{"command":"ls"},"tool_use_id":"toolu_1")");
const std::string kUserPromptSubmit =
    payload("UserPromptSubmit", R"(,"permission_mode":"default","prompt":"hello")");

// Each test gets a temporary home and a perch "alice" for kHookCliSid. The helpers spool rows from
// bob into alice's spool and count what is still waiting.
class HookDeliveryCli : public ::testing::Test {
  protected:
    testsupport::TempHome home;
    // This member is initialized after `home`, because members initialize in declaration order.
    fs::path base = state::zibery::zibery_dir();

    void SetUp() override { perchtest::make_perch({.id = "alice", .session = kHookCliSid}); }

    testsupport::RunResult hook(const std::string& command, const std::string& input) {
        // The session's own environment must not lead the hook to another perch.
        return run_zib({command}, {.stdin_text = input, .env = {{"ZIB_SESSION_ID", std::nullopt}}});
    }
    // The ASSERT only returns from this helper, not from the calling test, so a failed spool shows
    // as a failure and the test goes on.
    void spool(const std::string& body, bool deferred = false) {
        auto r = deferred ? state::spool::spool_message_deferred("alice", "bob", body, base)
                          : state::spool::spool_message("alice", "bob", body, base);
        ASSERT_TRUE(r) << r.error().message;
    }
    // Gives -1 when the count cannot be read, so a read error never passes an expected 0 or 1.
    std::int64_t pending() { return state::spool::pending_count("alice", base).value_or(-1); }
};

TEST_F(HookDeliveryCli, ToolUseAndPromptHooksHandTheBlockToClaudeCode) {
    // `input` is a reference; it stays valid because each case names one of the namespace-scope
    // payload constants.
    struct Case {
        const char* command;
        const std::string& input;
        const char* event;
    };
    // Each round spools one plain row and one deferred row, and expects the hook to deliver both.
    // The spool is empty again when the round ends, so the second case starts from zero, as the
    // first did.
    for (const Case& c : {Case{"hook-check", kPreToolUse, "PreToolUse"},
                          Case{"hook-prompt", kUserPromptSubmit, "UserPromptSubmit"}}) {
        spool(std::string("for ") + c.command);
        spool("deferred one", true);
        const auto r = hook(c.command, c.input);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        ASSERT_FALSE(r.out.empty()) << c.command;
        EXPECT_EQ(r.out.back(), '\n');
        // The first newline being the last character means the JSON document is exactly one line.
        EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line";
        const auto doc = nlohmann::json::parse(r.out);
        EXPECT_EQ(doc["hookSpecificOutput"]["hookEventName"], c.event);
        const std::string context = doc["hookSpecificOutput"]["additionalContext"];
        // rfind with a start position of 0 only matches at the front, so this is a starts-with
        // check.
        EXPECT_EQ(context.rfind("<zib_messages>\n", 0), 0u) << context;
        EXPECT_NE(context.find(std::string("for ") + c.command), std::string::npos);
        EXPECT_NE(context.find("deferred one"), std::string::npos);
        // Both rows were taken, the deferred one included.
        EXPECT_EQ(pending(), 0);

        // The same hook run on an emptied spool must print nothing at all, not an empty JSON
        // document.
        const auto again = hook(c.command, c.input);
        EXPECT_EQ(again.exit_code, 0);
        EXPECT_EQ(again.out, "") << "nothing pending prints nothing";
        EXPECT_EQ(again.err, "");
    }
}

// One row waits in alice's spool before the cases run. Every case must leave it there, and only
// the cases marked `warns` may write to standard error, and then only a line that begins "[zib] ".
TEST_F(HookDeliveryCli, HooksThatMustNotDeliverLeaveTheRowsWaiting) {
    spool("wait for the parent");
    // Carries alice's own session id, but the agent_id marks it as a subagent's tool call.
    const std::string in_subagent =
        payload("PreToolUse",
                R"(,"tool_name":"Bash","tool_input":{},"agent_id":"a9","agent_type":"Explore")");
    struct Case {
        const char* command;
        std::string input;
        bool warns;
    };
    // Each case is one payload that must deliver nothing. They cover a psyche's run, subagent
    // start and stop, malformed session ids, a duplicated key, empty input and text that is not
    // JSON.
    const std::vector<Case> cases = {
        {"hook-check", in_subagent, false},
        // A psyche's run names its agent: it never takes a Self's messages, even one that
        // came to carry the Self's session id.
        {"hook-check",
         payload("PreToolUse", R"(,"tool_name":"Bash","tool_input":{},"agent_type":"zib-psyche")"),
         false},
        {"hook-prompt", payload("UserPromptSubmit", R"(,"prompt":"hi","agent_type":"zib-psyche")"),
         false},
        {"hook-subagent-start", payload("SubagentStart", R"(,"agent_id":"a9","agent_type":"x")"),
         false},
        {"hook-subagent-stop",
         payload("SubagentStop", R"(,"agent_id":"a9","stop_hook_active":false)"), false},
        // No session of this shape has a perch, and the process above is no Claude Code.
        {"hook-check", R"({"session_id":"../alice","hook_event_name":"PreToolUse"})", true},
        {"hook-prompt", R"({"session_id":"7c9e6679-7425-40de-944b-e07fc1f90ae\u0007"})", true},
        // Which of two session ids Claude Code meant cannot be told.
        {"hook-check",
         std::string(R"({"session_id":")") + kHookCliSid + R"(","session_id":")" + kHookCliSid +
             R"("})",
         true},
        {"hook-check", "", false},
        {"hook-check", "{not json", false},
    };
    for (const auto& c : cases) {
        const auto r = hook(c.command, c.input);
        EXPECT_EQ(r.exit_code, 0) << c.command << " " << c.input;
        EXPECT_EQ(r.out, "") << c.command << " " << c.input;
        if (c.warns)
            EXPECT_EQ(r.err.rfind("[zib] ", 0), 0u) << r.err;
        else
            EXPECT_EQ(r.err, "") << c.command << " " << c.input;
        // The row is still pending after each case, so no case consumed it.
        EXPECT_EQ(pending(), 1) << c.command << " " << c.input;
    }
}

// A `claude` started from a session's shell inherits that session's ZIB_SESSION_ID (Claude Code
// hands the environment lines to shell commands, never to hooks); its own hooks carry its own id.
TEST_F(HookDeliveryCli, AnInheritedSessionIdNeverLeadsAHookToThatSessionsPerch) {
    // A session id that no perch has. It stands for a `claude` nested inside another session.
    constexpr const char* kNested = "99999999-8888-4777-8666-555555555555";
    const std::string nested = R"({"session_id":")" + std::string(kNested) +
                               R"(","hook_event_name":"PreToolUse","tool_name":"Bash"})";
    // Carol is a live Self whose session id is the one the hook-idle case inherits. Her psyche
    // perch's `.more-done` marker is how the test would see a hook acting for carol.
    perchtest::make_perch(
        {.id = "carol", .state = "live", .session = "33333333-4444-4555-8666-777777777777"});
    perchtest::make_perch({.id = "carol-psyche", .state = "psyche"});
    const fs::path marker = base / "carol-psyche" / ".more-done";
    spool("for alice only");
    struct Case {
        const char* command;
        const char* inherited;
    };
    // Each command gets the nested payload while the environment names an existing session:
    // alice's for the tool-use and prompt hooks, carol's for the idle hook.
    for (const Case& c : {Case{"hook-check", kHookCliSid}, Case{"hook-prompt", kHookCliSid},
                          Case{"hook-idle", "33333333-4444-4555-8666-777777777777"}}) {
        const auto r =
            run_zib({c.command}, {.stdin_text = nested, .env = {{"ZIB_SESSION_ID", c.inherited}}});
        EXPECT_EQ(r.exit_code, 0) << c.command << r.err;
        EXPECT_EQ(r.out, "") << c.command;
        // Alice's one row still waits, so no hook delivered it, and carol's psyche marker never
        // appears.
        EXPECT_EQ(pending(), 1) << c.command;
        EXPECT_FALSE(perchtest::present(marker)) << c.command;
    }
    // The session's own hooks, with the same stray variable, still find its perch.
    const auto own =
        run_zib({"hook-check"}, {.stdin_text = kPreToolUse, .env = {{"ZIB_SESSION_ID", kNested}}});
    // The payload's id wins over the environment's, so alice's row is delivered.
    EXPECT_NE(own.out.find("for alice only"), std::string::npos) << own.err;
}

// The perch is found through its parent process, the Claude Code above the hook. Its recorded
// session is kOld and the environment says kStale. Only kNew, the id in the payload, may end up in
// the record.
TEST_F(HookDeliveryCli, ARotatedSessionIdIsWrittenFromThePayloadNotTheEnvironment) {
    constexpr const char* kOld = "44444444-4444-4444-8444-444444444444";
    constexpr const char* kStale = "55555555-5555-4555-8555-555555555555";
    constexpr const char* kNew = "66666666-6666-4666-8666-666666666666";
    // The perch of the Claude Code process the hook finds above itself.
    perchtest::make_perch(
        {.id = "dave", .session = kOld, .parent_pid = testsupport::claude_pid_of_children()});
    const auto r = run_zib({"hook-check"}, {.stdin_text = R"({"session_id":")" + std::string(kNew) +
                                                          R"(","tool_name":"Bash"})",
                                            .env = {{"ZIB_SESSION_ID", kStale}}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(state::perch_record::read_info(base / "dave" / "info.json")->session_id, kNew);
}

TEST_F(HookDeliveryCli, AnInternalErrorIsOneLineOnStandardErrorAndExitZero) {
    // 4096 bytes of 'x' stand in place of alice's spool database, so opening or reading it fails
    // inside the hook.
    testsupport::write_file(base / "alice" / "spool.db", std::string(4096, 'x'));
    const auto r = hook("hook-check", kPreToolUse);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("[zib] ", 0), 0u) << r.err;
    // The only newline being the last character means the error is exactly one line.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
}

// 40 rows are spooled, every even one deferred, and drained by rounds of 6 concurrent hook-check
// processes. Every body must show up in the collected output exactly once.
TEST_F(HookDeliveryCli, ParallelHooksNeverShowOneRowTwice) {
    std::vector<std::string> bodies;
    for (int i = 0; i < 40; ++i) {
        // The '#' ends the row number, so "row1#" is not a prefix of "row10#". Each 700-byte tail
        // makes a row big enough that concurrent hooks overlap on the spool.
        bodies.push_back("row" + std::to_string(i) + "#" + std::string(700, 'q'));
        spool(bodies.back(), i % 2 == 0);
    }
    std::string shown;
    // The bound of 40 rounds ends the loop if rows never drain; the pending check below then fails
    // instead of the test hanging.
    for (int round = 0; round < 40 && pending() > 0; ++round) {
        std::vector<std::unique_ptr<testsupport::BackgroundProcess>> hooks;
        for (int i = 0; i < 6; ++i)
            hooks.push_back(std::make_unique<testsupport::BackgroundProcess>(
                std::vector<std::string>{testsupport::zib_binary().string(), "hook-check"},
                testsupport::RunOptions{.stdin_text = kPreToolUse,
                                        .env = {{"ZIB_SESSION_ID", std::nullopt}}}));
        for (auto& h : hooks) {
            // Each hook gets 30 s to exit with 0 before the round's output is read.
            ASSERT_EQ(h->wait(30000), 0) << h->err();
            const std::string out = h->rest_of_output();
            // An empty output means this hook found nothing left to take.
            if (out.empty()) continue;
            const auto doc = nlohmann::json::parse(out);
            shown += doc["hookSpecificOutput"]["additionalContext"].get<std::string>();
        }
    }
    EXPECT_EQ(pending(), 0);
    for (const auto& body : bodies) {
        // Wrapping the body in the element's '>' and closing tag matches it only as a whole
        // message's content.
        const std::string item = ">" + body + "</zib_message>";
        const auto at = shown.find(item);
        ASSERT_NE(at, std::string::npos) << body.substr(0, 6);
        // Searching again from just past the first match finds a second copy of the same row, if
        // there is one.
        EXPECT_EQ(shown.find(item, at + 1), std::string::npos) << body.substr(0, 6) << " twice";
    }
}

// A session's hooks keep the answer that it has no perch, so a tool call does not walk every
// perch; the moment it gets one (set up, or set up again after a stop) its next hook delivers
// the perch's mail.
TEST(HookDeliveryNewPerch, ASessionGivenAPerchIsDeliveredToAtItsNextHook) {
    constexpr const char* kSid = "88888888-7777-4666-8555-444444444444";
    const std::string tool_call = R"({"session_id":")" + std::string(kSid) +
                                  R"(","hook_event_name":"PreToolUse","tool_name":"Bash"})";
    // Runs a zib command as session `session` and fails the test unless it exits 0.
    const auto zib = [](std::vector<std::string> args, const char* session) {
        const auto r = run_zib(args, {.env = {{"ZIB_SESSION_ID", session}}});
        EXPECT_EQ(r.exit_code, 0) << args[0] << ": " << r.err;
    };
    const auto hook = [&] {
        return run_zib({"hook-check"},
                       {.stdin_text = tool_call, .env = {{"ZIB_SESSION_ID", std::nullopt}}});
    };
    // `before` sets up the perch history, and `give` gives the session a perch after its first
    // hook has recorded that it has none.
    struct Case {
        const char* name;
        std::function<void()> before;
        std::function<void()> give;
    };
    const std::vector<Case> cases = {
        {"set up", [] {},
         [&] {
             zib({"setup", "p"}, kSid);
         }},
        {"set up again after a stop",
         [&] {
             // The session had a perch and stopped it, so the cached answer is made while a
             // stopped perch exists.
             zib({"setup", "p"}, kSid);
             zib({"stop", "p"}, kSid);
         },
         [&] {
             zib({"setup", "p"}, kSid);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh home per case, destroyed at the end of each iteration. The first case's cache
        // and perch cannot reach the second.
        testsupport::TempHome home;
        c.before();
        const auto none = hook();
        EXPECT_EQ(none.exit_code, 0);
        EXPECT_EQ(none.out, "");
        EXPECT_EQ(none.err, "");
        // The answer the next hooks go by.
        const auto cache = nlohmann::json::parse(
            testsupport::read_file(state::zibery::session_cache_file(state::zibery::zibery_dir())));
        // The first hook cached kSid with a null perch_id, the "no perch" answer that the next
        // hook reads.
        EXPECT_EQ(cache["sessions"][0]["session_id"], kSid) << cache.dump();
        EXPECT_TRUE(cache["sessions"][0]["perch_id"].is_null()) << cache.dump();

        // After `give`, the cached "no perch" no longer holds. The row spooled to p must still
        // come out at the very next hook.
        c.give();
        ASSERT_TRUE(state::spool::spool_message("p", "bob", "first mail", home.zibery()));
        const auto r = hook();
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.out.find("first mail"), std::string::npos) << r.out << r.err;
    }
}

}  // namespace

namespace {

// The changelog's newest entry matches the overridden build version, and the stored last-seen
// version is the older one. Only a prompt hook announces the change, and only once.
TEST_F(HookDeliveryCli, APromptAfterAnUpdateCarriesTheVersionNoticeOnce) {
    testsupport::TempDir plugin;
    testsupport::write_file(plugin.path() / "CHANGELOG.md",
                            "# Changelog\n\n## [1.10.12] - 2026-05-18\n\n- new\n\n"
                            "## [1.10.9] - 2026-05-15\n\n- old\n");
    testsupport::write_file(home.home() / "last-seen-version.json", R"({"version":"1.10.9"})");
    // Picks the payload by command. The environment overrides the build version and points
    // CLAUDE_PLUGIN_ROOT at the temporary changelog.
    const auto run = [&](const char* command) {
        return run_zib(
            {command},
            {.stdin_text = command == std::string("hook-check") ? kPreToolUse : kUserPromptSubmit,
             .env = {{"ZIB_SESSION_ID", std::nullopt},
                     {"KVR_OVERRIDE_PKG_VERSION", "1.10.12"},
                     {"CLAUDE_PLUGIN_ROOT", plugin.path().string()}}});
    };
    // A tool call does not look at versions; the prompt does.
    EXPECT_EQ(run("hook-check").out, "");
    const auto r = run("hook-prompt");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    ASSERT_FALSE(r.out.empty()) << r.err;
    const std::string context =
        nlohmann::json::parse(r.out)["hookSpecificOutput"]["additionalContext"];
    // The notice is delivered as an info message from "version-change", with its inner tags
    // HTML-escaped.
    EXPECT_NE(
        context.find(
            R"(<zib_message from="version-change" priority="info">&lt;kvr-version-changelog&gt;)"),
        std::string::npos)
        << context.substr(0, 300);
    EXPECT_NE(context.find("&lt;step_count&gt;1&lt;/step_count&gt;"), std::string::npos);
    // The change log by the path the hook found it at: Claude's shell has no CLAUDE_PLUGIN_ROOT.
    const std::string log = (plugin.path() / "CHANGELOG.md").generic_string();
    EXPECT_NE(context.find("&lt;changelog_path&gt;" + log + "&lt;/changelog_path&gt;"),
              std::string::npos);
    EXPECT_NE(context.find("read " + log + " and print"), std::string::npos);
    EXPECT_EQ(context.find("CLAUDE_PLUGIN_ROOT"), std::string::npos);
    EXPECT_NE(context.find("[ZIB SYSTEM] Informational zib messages above"), std::string::npos);
    // The prompt recorded the new version as seen, so the repeat below prints nothing.
    EXPECT_EQ(testsupport::read_file(home.home() / "last-seen-version.json"),
              R"({"version":"1.10.12"})");
    EXPECT_EQ(run("hook-prompt").out, "");
}

// Interleaved prompts from both builds give one notice in total. If an older-build run wrote
// "1.10.9" back, the third run (1.10.12) would see a change again and the count would reach 2.
TEST_F(HookDeliveryCli, SessionsOnTwoBuildsShareOneNoticePerUpdate) {
    testsupport::write_file(home.home() / "last-seen-version.json", R"({"version":"1.10.9"})");
    // A session started after the update runs the new build; one started before runs the old
    // one until its own restart. Their prompts interleave.
    std::size_t notices = 0;
    for (const char* version : {"1.10.12", "1.10.9", "1.10.12", "1.10.9", "1.10.12"}) {
        const auto r = run_zib({"hook-prompt"}, {.stdin_text = kUserPromptSubmit,
                                                 .env = {{"ZIB_SESSION_ID", std::nullopt},
                                                         {"KVR_OVERRIDE_PKG_VERSION", version},
                                                         {"CLAUDE_PLUGIN_ROOT", std::nullopt}}});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        if (r.out.find("kvr-version-changelog") != std::string::npos) ++notices;
    }
    EXPECT_EQ(notices, 1u);
    EXPECT_EQ(testsupport::read_file(home.home() / "last-seen-version.json"),
              R"({"version":"1.10.12"})");
}

}  // namespace
