// The harness itself against the real CLI: scripted answers, tool calls, hooks, resume,
// concurrent sessions and the time limit.
#include <functional>
#include <future>

#include "host/host_harness.hpp"
#include "support/test_support.hpp"

namespace hosttest {
namespace {

// Removes only trailing newlines, carriage returns and spaces, so shell output such as a version
// line ending in "\n" compares equal to the bare text; leading whitespace is kept.
std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

using HostAnswers = HostTest;

// Each case replaces the server's whole script and runs the CLI once. In "first matching rule
// wins" the prompt "HELLO-2" matches both the second and third rules, so only list order picks
// "right". In "steps used up" a rule with no steps is answered at step 0, which is already past
// its end. The final check ties the session's first request back to the prompt that was passed.
TEST_F(HostAnswers, PrintRunEndsWithWhatTheScriptSays) {
    struct Case {
        const char* name;
        std::vector<Rule> rules;
        // The prompt must come first because options such as --model take later words.
        std::vector<std::string> args;  // the prompt first
        bool is_error;
        std::string result;  // the whole result, or (for errors) a part of it
    };
    const std::vector<Case> cases = {
        {"scripted text",
         {{.match = "HELLO-1", .steps = {Step::say("scripted answer")}}},
         {"HELLO-1 please"},
         false,
         "scripted answer"},
        {"first matching rule wins",
         {{.match = "NOPE", .steps = {Step::say("wrong")}},
          {.match = "HELLO-2", .steps = {Step::say("right")}},
          {.match = "HELLO", .steps = {Step::say("later rule")}}},
         {"HELLO-2"},
         false,
         "right"},
        {"rule of another session",
         {{.match = "MINE",
           .steps = {Step::say("wrong")},
           .session = "00000000-0000-4000-8000-000000000000"},
          {.match = "MINE", .steps = {Step::say("right")}}},
         {"MINE"},
         false,
         "right"},
        {"rule for a model",
         {{.match = "PICK", .steps = {Step::say("opus")}, .model = "opus"},
          {.match = "PICK", .steps = {Step::say("haiku")}, .model = "haiku"}},
         {"PICK", "--model", "haiku"},
         false,
         "haiku"},
        {"placeholders",
         {{.match = "ECHO", .steps = {Step::say("<{{prompt}}> in {{session_id}}x")}}},
         {"ECHO this", "--session-id", "0b5d7e3a-1c2f-4a6b-8d9e-0f1a2b3c4d5e"},
         false,
         "<ECHO this> in 0b5d7e3a-1c2f-4a6b-8d9e-0f1a2b3c4d5ex"},
        {"no rule", {}, {"anything"}, false, std::string(kUnscripted)},
        {"steps used up",
         {{.match = "EMPTY", .steps = {}}},
         {"EMPTY"},
         false,
         std::string(kExhausted)},
        {"error answer",
         {{.match = "FAIL", .steps = {Step::error(500, "scripted failure")}}},
         {"FAIL"},
         true,
         "scripted failure"},
    };
    // script() replaces the rules but keeps the request log, so each case reads its own requests
    // by session id rather than from the whole log.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host().server().script(c.rules);
        const auto r = host().claude(c.args);
        // Checked before the rest because result() and is_error() read r.json.
        ASSERT_FALSE(r.timed_out) << r.describe();
        ASSERT_TRUE(r.json.is_object()) << r.describe();
        EXPECT_EQ(r.is_error(), c.is_error) << r.describe();
        // For an error answer the exit code is not checked, and the scripted message only needs to
        // appear somewhere in the result.
        if (c.is_error) {
            EXPECT_NE(r.result().find(c.result), std::string::npos) << r.describe();
        } else {
            EXPECT_EQ(r.exit_code, 0) << r.describe();
            EXPECT_EQ(r.result(), c.result);
        }
        // requests_of() is oldest first, so front() is the run's first request, whose prompt() is
        // the newest user turn.
        const auto sent = host().requests_of(r.session_id());
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.front().prompt(), c.args.front());
    }
}

// Step 0 answers with a Bash call; the CLI runs it and sends a second request carrying the tool
// result, which step 1 puts in place of {{tool_result}}. The expected text comes from running zib
// directly and trimming its trailing newline.
TEST_F(HostAnswers, BashCallRunsInTheRunsEnvironmentAndItsOutputReachesTheModel) {
    host().server().script(
        {{.match = "VERSION",
          .steps = {Step::bash("\"$ZIB\" --version"), Step::say("zib said: {{tool_result}}")}}});
    RunSpec spec;
    // ZIB reaches the child only through RunSpec::env, so the command finding it shows that the
    // tool ran in the run's environment.
    spec.env = {{"ZIB", testsupport::zib_binary().string()}};
    const auto r = host().claude({"VERSION please"}, spec);
    ASSERT_EQ(r.exit_code, 0) << r.describe();

    const std::string version = trimmed(testsupport::run_zib({"--version"}).out);
    ASSERT_FALSE(version.empty());
    EXPECT_EQ(r.result(), "zib said: " + version);
    const auto sent = host().requests_of(r.session_id());
    // Exactly two model requests: the first at step 0, and the second at step 1 after one
    // assistant answer, the tool call.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].step, 0);
    EXPECT_EQ(sent[1].step, 1);
    EXPECT_EQ(sent[1].tool_results(), std::vector<std::string>{version});
}

// Both variables are set in the test process itself, so env() and env_changes() must strip them.
// The tool's `${VAR-unset}` then prints "unset unset", and that line becomes the session's result.
TEST_F(HostAnswers, ProgramsRunningClaudeByNameReachTheHostWithoutTheCallersSession) {
    // What a surrounding session would leak into a child.
    testsupport::ScopedEnv sid("ZIB_SESSION_ID", "11111111-1111-4111-8111-111111111111");
    testsupport::ScopedEnv foreign("CLAUDE_FOREIGN", "leak");
    host().server().script(
        {{.match = "BYNAME",
          .steps = {Step::bash("echo \"${ZIB_SESSION_ID-unset} ${CLAUDE_FOREIGN-unset}\""),
                    Step::say("{{tool_result}}")}}});
    // /usr/bin/env looks `claude` up on the child's PATH, where bin_dir() comes first, so the
    // wrapper is found rather than any other install.
    const std::vector<std::string> by_name = {"/usr/bin/env",    "claude", "-p",
                                              "--output-format", "json",   "BYNAME"};
    struct Case {
        const char* name;
        std::function<std::string()> run;  // standard output of the child
    };
    const std::vector<Case> cases = {
        {"Host::run with env()", [&] { return host().run(by_name).out; }},
        {"BackgroundProcess with env_changes()",
         [&] {
             testsupport::BackgroundProcess child(
                 by_name, {.env = host().env_changes(), .cwd = host().project()});
             // The wait allows up to 60000 ms; a time-out is reported with the child's standard
             // error.
             EXPECT_TRUE(child.wait(60000)) << child.err();
             return child.rest_of_output();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Parsing without exceptions turns non-JSON output into a discarded value, which fails
        // is_object() instead of throwing.
        const Json out = Json::parse(c.run(), nullptr, false);
        ASSERT_TRUE(out.is_object());
        EXPECT_EQ(out.value("result", ""), "unset unset");
    }
}

// The hook saves its standard input (the payload JSON), records the path in CLAUDE_ENV_FILE,
// appends an export to that file, and prints a line. The test then checks the payload fields,
// checks where the env file lives, checks that the printed line reached the first request, and
// checks that the Bash tool in the same session saw the exported variable.
TEST_F(HostAnswers, SessionStartHookGetsItsPayloadAndAnEnvFileLaterCommandsRead) {
    const fs::path payload = host().root() / "payload.json";
    const fs::path env_file_name = host().root() / "env-file";
    host().add_hook("SessionStart",
                    "cat > " + shell_quote({payload.string()}) +
                        "; printf %s \"$CLAUDE_ENV_FILE\" > " +
                        shell_quote({env_file_name.string()}) +
                        "; echo 'export HOOK_PROBE=from-session-start' >> \"$CLAUDE_ENV_FILE\""
                        "; echo SESSION-START-SAYS-HI");
    host().server().script(
        {{.match = "HOOKED",
          .steps = {Step::bash("echo \"probe=$HOOK_PROBE\""), Step::say("done")}}});
    const auto r = host().claude({"HOOKED"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    const std::string sid = r.session_id();

    const Json p = Json::parse(testsupport::read_file(payload), nullptr, false);
    ASSERT_TRUE(p.is_object()) << "the hook did not run";
    EXPECT_EQ(p.value("session_id", ""), sid);
    EXPECT_EQ(p.value("hook_event_name", ""), "SessionStart");
    EXPECT_EQ(p.value("source", ""), "startup");
    // The payload's cwd is compared with the canonical project path, so symbolic links in the
    // scratch path are resolved before comparing.
    EXPECT_EQ(p.value("cwd", ""), fs::canonical(host().project()).string());
    const auto transcript = host().transcript(sid);
    ASSERT_TRUE(transcript);
    EXPECT_EQ(p.value("transcript_path", ""), transcript->string());

    EXPECT_EQ(fs::path(testsupport::read_file(env_file_name)).parent_path(),
              host().config_dir() / "session-env" / sid);
    const auto sent = host().requests_of(sid);
    ASSERT_EQ(sent.size(), 2u);
    // The hook's standard output appears among the first request's message texts.
    EXPECT_TRUE(sent[0].sent("SESSION-START-SAYS-HI"));
    // The tool ran after the hook, so the export it read came from the env file.
    EXPECT_EQ(sent[1].tool_results(), std::vector<std::string>{"probe=from-session-start"});
}

TEST_F(HostAnswers, InstalledPluginsHooksRunInEveryLaterSession) {
    const fs::path plugin = host().root() / "src-plugin";
    const fs::path payload = host().root() / "plugin-payload.json";
    const fs::path plugin_root = host().root() / "plugin-root";
    // The manifest names the plugin; install_plugin reads that name.
    testsupport::write_file(plugin / ".claude-plugin" / "plugin.json",
                            R"({"name": "probe", "version": "1.2.3"})");
    const std::string command = "printf %s \"$CLAUDE_PLUGIN_ROOT\" > " +
                                shell_quote({plugin_root.string()}) + "; cat > " +
                                shell_quote({payload.string()});
    // Builds {"hooks":{"SessionStart":[{"hooks":[{"type":"command","command":...}]}]}}: one
    // command hook for SessionStart.
    testsupport::write_file(
        plugin / "hooks" / "hooks.json",
        Json{{"hooks",
              {{"SessionStart", {{{"hooks", {{{"type", "command"}, {"command", command}}}}}}}}}}
            .dump());
    const auto failure = host().install_plugin(plugin);
    // The streamed message is built only when the assertion fails, so *failure is read only when
    // it holds a value.
    ASSERT_FALSE(failure) << *failure;

    host().server().script({{.match = "PLUGGED", .steps = {Step::say("ok")}}});
    const auto r = host().claude({"PLUGGED"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    const Json p = Json::parse(testsupport::read_file(payload), nullptr, false);
    ASSERT_TRUE(p.is_object()) << "the plugin's hook did not run";
    EXPECT_EQ(p.value("session_id", ""), r.session_id());
    const std::string root = testsupport::read_file(plugin_root);
    // Only requires that CLAUDE_PLUGIN_ROOT points at a folder holding the plugin's hooks file; it
    // need not be the source folder.
    EXPECT_TRUE(fs::exists(fs::path(root) / "hooks" / "hooks.json")) << root;
}

TEST_F(HostAnswers, ResumeContinuesTheSessionAndClearStartsANewOne) {
    const std::string sid = "3f2a9c4e-7b1d-4e8a-9c0f-1d2e3f4a5b6c";
    const fs::path sources = host().root() / "sources";
    // Each SessionStart appends its payload and then a newline, giving one JSON object per line of
    // the log.
    host().add_hook("SessionStart", "cat >> " + shell_quote({sources.string()}) + "; echo >> " +
                                        shell_quote({sources.string()}));
    host().server().script(
        {{.match = "FIRST-TURN", .steps = {Step::say("first answer")}},
         {.match = "SECOND-TURN", .steps = {Step::say("second in {{session_id}}")}}});

    const auto first = host().claude({"FIRST-TURN", "--session-id", sid});
    ASSERT_EQ(first.exit_code, 0) << first.describe();
    EXPECT_EQ(first.session_id(), sid);
    EXPECT_EQ(first.result(), "first answer");

    // The prompt on standard input, as a program feeding a session its messages would.
    const auto second = host().claude({"--resume", sid}, {.stdin_text = "SECOND-TURN"});
    ASSERT_EQ(second.exit_code, 0) << second.describe();
    EXPECT_EQ(second.session_id(), sid);
    EXPECT_EQ(second.result(), "second in " + sid);

    // The resumed run sends the whole conversation.
    const auto sent = host().requests_of(sid);
    ASSERT_EQ(sent.size(), 2u);
    // The resumed request carries the first turn's prompt and answer, while prompt() still yields
    // only the newest user turn.
    EXPECT_TRUE(sent[1].sent("FIRST-TURN"));
    EXPECT_TRUE(sent[1].sent("first answer"));
    EXPECT_EQ(sent[1].prompt(), "SECOND-TURN");

    const auto transcript = host().transcript(sid);
    ASSERT_TRUE(transcript);
    const std::string text = testsupport::read_file(*transcript);
    EXPECT_NE(text.find("FIRST-TURN"), std::string::npos);
    EXPECT_NE(text.find("SECOND-TURN"), std::string::npos);

    // "/clear" in a resumed run starts a new session, as a user's /clear does.
    const auto cleared = host().claude({"/clear", "--resume", sid});
    ASSERT_EQ(cleared.exit_code, 0) << cleared.describe();
    // Running /clear on the resumed session must yield a session id different from the resumed
    // one.
    EXPECT_NE(cleared.session_id(), sid);

    std::vector<std::pair<std::string, std::string>> starts;  // (source, session id)
    const std::string log = testsupport::read_file(sources);
    // Splits the log at newlines; lines that do not parse as objects are skipped. A last line
    // without a newline ends at log.size(), and pos then passes the end, which stops the loop.
    for (std::size_t pos = 0; pos < log.size();) {
        auto end = log.find('\n', pos);
        if (end == std::string::npos) end = log.size();
        const Json j = Json::parse(log.substr(pos, end - pos), nullptr, false);
        if (j.is_object()) starts.emplace_back(j.value("source", "?"), j.value("session_id", "?"));
        pos = end + 1;
    }
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"startup", sid}, {"resume", sid}, {"resume", sid}, {"clear", cleared.session_id()}};
    EXPECT_EQ(starts, expected);
}

// Both runs share one server and one script. Each rule matches only its own prompt, and
// {{tool_result}} comes from each request's own messages, so an answer that crossed over would
// show the other's text.
TEST_F(HostAnswers, ConcurrentSessionsEachGetTheirOwnScript) {
    host().server().script(
        {{.match = "ALPHA",
          .steps = {Step::bash("echo alpha-tool"), Step::say("alpha: {{tool_result}}")}},
         {.match = "BETA",
          .steps = {Step::bash("echo beta-tool"), Step::say("beta: {{tool_result}}")}}});
    // std::launch::async starts both runs on their own threads at once; get() waits for each.
    auto a = std::async(std::launch::async, [&] { return host().claude({"ALPHA"}); });
    auto b = std::async(std::launch::async, [&] { return host().claude({"BETA"}); });
    const auto ra = a.get();
    const auto rb = b.get();
    ASSERT_EQ(ra.exit_code, 0) << ra.describe();
    ASSERT_EQ(rb.exit_code, 0) << rb.describe();
    EXPECT_EQ(ra.result(), "alpha: alpha-tool");
    EXPECT_EQ(rb.result(), "beta: beta-tool");
    EXPECT_NE(ra.session_id(), rb.session_id());
}

TEST_F(HostAnswers, TimeLimitEndsTheRunAndWhatItStarted) {
    const fs::path pid_file = host().root() / "tool.pid";
    // A step with no text and no tools that waits 600000 ms before answering; stopping the server
    // cuts the wait short.
    Step silent;
    silent.delay_ms = 600000;
    struct Case {
        const char* name;
        Step step;
        bool tool;
        // limit_ms becomes RunSpec::timeout_ms for the run.
        int limit_ms;  // for a tool: long enough for the CLI to start it on a busy machine
    };
    const std::vector<Case> cases = {
        // The tool's shell records itself, then waits far beyond the run's limit.
        {"a tool that never ends",
         Step::bash("echo $$ > " + shell_quote({pid_file.string()}) + "; exec sleep 600"), true,
         15000},
        // The server's answer is cut short when it stops, so the host's clean-up never waits.
        {"a model that never answers", silent, false, 3000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host().server().script({{.match = "HANG", .steps = {c.step}}});
        RunSpec spec;
        spec.timeout_ms = c.limit_ms;
        const auto r = host().claude({"HANG"}, spec);
        EXPECT_TRUE(r.timed_out) << r.describe();
        // Only the tool case leaves a process whose end can be checked.
        if (!c.tool) continue;
        const std::string pid_text = trimmed(testsupport::read_file(pid_file));
        ASSERT_FALSE(pid_text.empty()) << "the tool never ran: " << r.describe();
        const pid_t pid = std::stoi(pid_text);
        // The process is polled for up to 10000 ms, since killing it and reaping it need not
        // finish when claude() returns.
        EXPECT_TRUE(testsupport::eventually([&] { return testsupport::process_gone(pid); }, 10000))
            << "the tool's process " << pid << " outlived the run";
    }
}

}  // namespace
}  // namespace hosttest
