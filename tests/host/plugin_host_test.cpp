// The plugin installed into a real Claude Code through its own marketplace commands: a session
// gets its environment lines, a /clear inside the same process re-orients it, and a session
// that ends takes its perches offline.
#include <nlohmann/json.hpp>

#include "host/host_harness.hpp"
#include "state/perch_record.hpp"
#include "state/spool.hpp"
#include "support/test_support.hpp"

namespace hosttest {
namespace {

using PluginHost = HostTest;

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
        {.match = "W1", .steps = {Step::bash("echo \"Z=$ZIB S=$ZIB_SESSION_ID\""),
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
        {"setup", "theirs"},
        {.env = {{"ZIB_SESSION_ID", "00000000-0000-4000-8000-000000000001"}}});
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
