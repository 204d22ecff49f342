// The plugin installed into a real Claude Code through its own marketplace commands: a session
// gets its environment lines, a /clear inside the same process re-orients it, a session that
// ends takes its perches offline, and the slash commands the session texts name run the
// commands their texts give.
#include <nlohmann/json.hpp>
#include <regex>

#include "host/host_harness.hpp"
#include "state/perch_record.hpp"
#include "state/spool.hpp"
#include "support/test_support.hpp"

namespace hosttest {
namespace {

using PluginHost = HostTest;
using testsupport::eventually;

// What a turn of the slash command /kvr:NAME holds, for a rule to match on.
std::string command(const std::string& name) {
    return "<command-name>/kvr:" + name + "</command-name>";
}

// The tool results of the steps that the rule matching `match` answered, in step order.
std::vector<std::string> step_results(Host& host, const std::string& match) {
    std::vector<std::string> out;
    for (const auto& req : host.server().message_requests()) {
        if (req.rule != match || req.step < 1) continue;
        const auto results = req.tool_results();
        if (static_cast<std::size_t>(req.step) == out.size() + 1 && !results.empty())
            out.push_back(results.back());
    }
    return out;
}

bool online(Host& host, const std::string& id) {
    return fs::exists(host.kvr_home() / "zibery" / id / "ready");
}

std::string user_line(const std::string& text) {
    return nlohmann::json{{"type", "user"}, {"message", {{"role", "user"}, {"content", text}}}}
               .dump() +
           "\n";
}

// Lays out the plugin with `make plugin`'s script from `exe` and installs it into the host;
// returns the installed executable.
fs::path install_plugin(Host& host, const fs::path& exe = ZIB_BINARY) {
    const fs::path market = host.root() / "mkt";
    const auto made = host.run({std::string(ZIB_SOURCE_DIR) + "/scripts/make-plugin", exe.string(),
                                market.string(), ZIB_VERSION});
    EXPECT_EQ(made.exit_code, 0) << made.describe();
    const auto added = host.run({"claude", "plugin", "marketplace", "add", market.string()});
    EXPECT_EQ(added.exit_code, 0) << added.describe();
    const auto installed = host.run({"claude", "plugin", "install", "kvr@zunder"});
    EXPECT_EQ(installed.exit_code, 0) << installed.describe();
    return market / "kvr" / ZIB_VERSION / "bin" / exe.filename();
}

// The Windows folder (bin/zib.exe, hooks in exec form) is one this host accepts and runs: here
// with this platform's binary under the Windows name.
TEST_F(PluginHost, TheWindowsFolderRunsItsHooksWithoutAShell) {
    const fs::path windows_named = host().root() / "win" / "zib.exe";
    fs::create_directories(windows_named.parent_path());
    fs::copy_file(ZIB_BINARY, windows_named);
    const fs::path exe = install_plugin(host(), windows_named);
    const auto hooks = nlohmann::json::parse(
        testsupport::read_file(exe.parent_path().parent_path() / "hooks" / "hooks.json"));
    for (const auto& [event, groups] : hooks["hooks"].items())
        for (const auto& group : groups)
            for (const auto& hook : group["hooks"]) {
                EXPECT_EQ(hook["command"], "${CLAUDE_PLUGIN_ROOT}/bin/zib.exe") << event;
                EXPECT_EQ(hook["args"].size(), 1u) << event;
            }
    host().server().script({
        {.match = "W1",
         .steps = {Step::bash("echo \"Z=$ZIB S=$ZIB_SESSION_ID\""),
                   Step::say("done: {{tool_result}}")}},
    });
    const auto r = host().claude({"W1 go"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    const std::string session = r.session_id();
    const auto sent = host().requests_of(session);
    ASSERT_FALSE(sent.empty()) << r.describe();
    const auto results = sent.back().tool_results();
    ASSERT_FALSE(results.empty());
    EXPECT_NE(results.back().find("Z=" + exe.string() + " S=" + session), std::string::npos)
        << results.back();

    // Its slash commands are the same prompts, which run the program through $ZIB.
    for (const char* name : {"listen", "listen-stop", "live", "live-stop"})
        EXPECT_TRUE(fs::is_regular_file(exe.parent_path().parent_path() / "commands" /
                                        (std::string(name) + ".md")))
            << name;
    const auto setup = testsupport::run_zib({"setup", "bee"}, {.env = host().env_changes()});
    ASSERT_EQ(setup.exit_code, 0) << setup.err;
    host().server().script(
        {{.match = command("listen-stop"),
          .steps = {Step::bash("{{code:stop}}"), Step::say("{{tool_result}}")}}});
    const auto stopped = host().claude({"/kvr:listen-stop bee"});
    ASSERT_EQ(stopped.exit_code, 0) << stopped.describe();
    EXPECT_EQ(stopped.result(), "Stopped bee") << stopped.describe();
    EXPECT_FALSE(online(host(), "bee"));
}

// Slash commands typed one after another into one Claude Code process, as a user types them:
// what one starts in the background (a streaming poll) lives on into the next.
ClaudeResult run_commands(Host& host, const std::vector<std::string>& lines) {
    std::string input;
    for (const auto& line : lines) input += user_line(line);
    return host.claude(
        {"--input-format", "stream-json", "--output-format", "stream-json", "--verbose"},
        {.stdin_text = input});
}

// /kvr:listen takes up the perch for this session and starts its streaming poll in the
// background, which prints a message as it arrives; /kvr:listen-stop takes the perch offline
// and so ends that poll (and with it the background task the run waits for). The id begins
// with "-", as a picker's starter id may: the commands still read it as an id.
TEST_F(PluginHost, ListenStreamsInTheBackgroundAndListenStopEndsIt) {
    install_plugin(host());
    const std::string tasks = host().tmp().string();
    host().server().script({
        {.match = command("listen"),
         .steps = {Step::bash("{{code:setup}}"),
                   Step::tool("Bash", {{"command", "{{code:poll}}"},
                                       {"run_in_background", true},
                                       {"description", "kvr event"}}),
                   // The background task's output is where the session reads its messages.
                   Step::bash("echo 'hello bee' | \"$ZIB\" send -- -bee tester && "
                              "for i in $(seq 600); "
                              "do grep -rqs --include='*.output' 'hello bee' " +
                              shell_quote({tasks}) +
                              " && break; sleep 0.1; done; grep -rhs "
                              "--include='*.output' '<EVENT' " +
                              shell_quote({tasks})),
                   Step::say("listening")}},
        {.match = command("listen-stop"),
         .steps = {Step::bash("{{code:stop}}"), Step::say("stopped")}},
    });
    const auto r = run_commands(host(), {"/kvr:listen -bee", "/kvr:listen-stop -bee"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();

    const auto listen = step_results(host(), command("listen"));
    ASSERT_EQ(listen.size(), 3u) << r.describe();
    EXPECT_NE(listen[0].find("SETUP:-bee"), std::string::npos) << listen[0];
    EXPECT_NE(listen[2].find("hello bee"), std::string::npos) << listen[2];
    EXPECT_NE(listen[2].find("<EVENT"), std::string::npos) << listen[2];
    const auto stop = step_results(host(), command("listen-stop"));
    ASSERT_EQ(stop.size(), 1u) << r.describe();
    EXPECT_NE(stop[0].find("Stopped -bee"), std::string::npos) << stop[0];

    EXPECT_FALSE(online(host(), "-bee"));
    const auto record =
        state::perch_record::read_info(host().kvr_home() / "zibery" / "-bee" / "info.json");
    ASSERT_TRUE(record);
    std::string session;
    for (const auto& req : host().server().message_requests())
        if (req.rule == command("listen")) session = req.session_id;
    EXPECT_EQ(record->session_id, session);
}

// /kvr:live ID starts the agent (its psyche's wrapper runs the real CLI here too) and this
// session's poll as its Self; /kvr:live-stop ID ends all of it. An id that begins with "-"
// stays an id all the way down.
TEST_F(PluginHost, LiveStartsAnAgentAndLiveStopEndsIt) {
    install_plugin(host());
    host().server().script({
        {.match = command("live"),
         .steps = {Step::bash("{{code:live start}}"),
                   Step::tool("Bash", {{"command", "{{code:--live}}"},
                                       {"run_in_background", true},
                                       {"description", "kvr event"}}),
                   Step::say("live")}},
        {.match = command("live-stop"),
         .steps = {Step::bash("{{code:live stop}}"), Step::say("stopped")}},
    });
    const auto r = run_commands(host(), {"/kvr:live -ant", "/kvr:live-stop -ant"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();

    const auto live = step_results(host(), command("live"));
    ASSERT_EQ(live.size(), 2u) << r.describe();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(live[0], m, std::regex(R"(Started -ant .*wrapper pid (\d+))")))
        << live[0];
    const auto wrapper = static_cast<std::uint32_t>(std::stoul(m[1]));
    const auto stop = step_results(host(), command("live-stop"));
    ASSERT_EQ(stop.size(), 1u) << r.describe();
    EXPECT_FALSE(online(host(), "-ant")) << stop[0];
    EXPECT_FALSE(online(host(), "-ant-psyche")) << stop[0];
    EXPECT_TRUE(eventually([&] { return testsupport::process_gone(wrapper); }, 30000));
}

// Without an id, /kvr:live asks the picker what this project offers: here one agent that is not
// running, which it would start without asking.
TEST_F(PluginHost, LiveWithoutAnIdAsksThePicker) {
    install_plugin(host());
    testsupport::write_file(host().project() / ".claude" / "LIVE_AGENT_IDS.json",
                            R"({"version":2,"ids":["ant"]})");
    host().server().script({
        {.match = command("live"), .steps = {Step::bash("{{code:pick-spec}}"), Step::say("asked")}},
    });
    const auto r = host().claude({"/kvr:live"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    const auto picked = step_results(host(), command("live"));
    ASSERT_EQ(picked.size(), 1u) << r.describe();
    const auto spec = nlohmann::json::parse(picked[0], nullptr, false);
    EXPECT_EQ(spec, nlohmann::json({{"kind", "auto"}, {"id", "ant"}})) << picked[0];
}

// After an update the notice names the change log by the path the hook found it at: the
// session's shell, which has to read it, knows no CLAUDE_PLUGIN_ROOT.
TEST_F(PluginHost, TheVersionNoticeNamesTheChangelogByItsPath) {
    const fs::path exe = install_plugin(host());
    const std::string changelog =
        (exe.parent_path().parent_path() / "CHANGELOG.md").generic_string();
    ASSERT_TRUE(fs::is_regular_file(changelog));
    testsupport::write_file(host().kvr_home() / "last-seen-version.json",
                            R"({"version":"1.10.9"})");
    // The session's perch, set up for the session id it is about to have.
    const std::string session = "00000000-0000-4000-8000-00000000c4a1";
    const auto setup =
        testsupport::run_zib({"setup", "notified"}, {.env = {{"ZIB_SESSION_ID", session}}});
    ASSERT_EQ(setup.exit_code, 0) << setup.err;
    host().server().script({
        {.match = "M2",
         .steps = {Step::bash("echo \"root=[$CLAUDE_PLUGIN_ROOT]\""),
                   Step::say("{{tool_result}}")}},
    });
    const auto r = host().claude({"M2 go", "--session-id", session});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    std::optional<Request> noticed;
    for (const auto& req : host().server().message_requests())
        if (req.rule == "M2" && req.step == 0) noticed = req;
    ASSERT_TRUE(noticed) << r.describe();
    EXPECT_TRUE(noticed->sent("&lt;changelog_path&gt;" + changelog + "&lt;/changelog_path&gt;"))
        << noticed->conversation_text();
    EXPECT_TRUE(noticed->sent("read " + changelog + " and print"));
    EXPECT_FALSE(noticed->sent("$CLAUDE_PLUGIN_ROOT"));
    EXPECT_EQ(r.result(), "root=[]");
}

TEST_F(PluginHost, SessionGetsItsLinesAndIsReorientedAfterClear) {
    const fs::path exe = install_plugin(host());
    host().server().script({
        {.match = "M1",
         .steps = {Step::bash("echo \"Z=$ZIB L=$LIVE S=$ZIB_SESSION_ID\" && $ZIB setup hostperch"),
                   Step::say("done: {{tool_result}}")}},
    });
    // One process: a turn that sets up a perch, then /clear, which starts a new session id.
    const auto r = host().claude(
        {"--input-format", "stream-json", "--output-format", "stream-json", "--verbose"},
        {.stdin_text = user_line("M1 go") + user_line("/clear")});
    ASSERT_EQ(r.exit_code, 0) << r.describe();

    std::string first_session;
    for (const auto& req : host().server().requests())
        if (req.rule == "M1") first_session = req.session_id;
    ASSERT_FALSE(first_session.empty()) << r.describe();
    const auto sent = host().requests_of(first_session);
    ASSERT_FALSE(sent.empty());
    const auto results = sent.back().tool_results();
    ASSERT_FALSE(results.empty());
    EXPECT_NE(results.back().find("Z=" + exe.string() + " L=" + exe.string() +
                                  " live S=" + first_session),
              std::string::npos)
        << results.back();

    // The perch now names the session that /clear started, and that session's transcript
    // holds the re-orientation the hook handed to Claude Code.
    const auto record =
        state::perch_record::read_info(host().kvr_home() / "zibery" / "hostperch" / "info.json");
    ASSERT_TRUE(record);
    EXPECT_NE(record->session_id, first_session);
    const auto transcript = host().transcript(record->session_id);
    ASSERT_TRUE(transcript) << record->session_id;
    const std::string text = testsupport::read_file(*transcript);
    // (The context sits there as escaped JSON inside JSON.)
    const auto at = text.find("<vantage-reorientation id=");
    ASSERT_NE(at, std::string::npos) << text.substr(0, 2000);
    EXPECT_NE(text.find("still owns its zib perch", at), std::string::npos);
    EXPECT_NE(text.find("hostperch", at), std::string::npos);
}

// The session's end reaches its clean-up through the SessionEnd hook: its perch goes offline,
// with its record and its waiting message kept; another session's perch is left alone.
TEST_F(PluginHost, ASessionThatEndsTakesItsPerchOffline) {
    install_plugin(host());
    const fs::path zibery = host().kvr_home() / "zibery";
    const auto theirs = testsupport::run_zib(
        {"setup", "theirs"}, {.env = {{"ZIB_SESSION_ID", "00000000-0000-4000-8000-000000000001"}}});
    ASSERT_EQ(theirs.exit_code, 0) << theirs.err;
    host().server().script({
        {.match = "E1",
         .steps = {Step::bash("$ZIB setup endperch && echo kept | $ZIB send endperch"),
                   Step::say("done: {{tool_result}}")}},
    });
    const auto r = host().claude({"E1 go"});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    const auto record = state::perch_record::read_info(zibery / "endperch" / "info.json");
    ASSERT_TRUE(record) << r.describe();
    EXPECT_EQ(record->session_id, r.session_id());
    EXPECT_TRUE(testsupport::eventually([&] { return !fs::exists(zibery / "endperch" / "ready"); }))
        << r.describe();
    const auto rows = state::spool::peek_all("endperch", zibery);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].body, "kept\n");
    EXPECT_TRUE(fs::exists(zibery / "theirs" / "ready"));
}

}  // namespace
}  // namespace hosttest
