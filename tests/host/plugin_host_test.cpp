// The plugin installed into a real Claude Code through its own marketplace commands: a session
// gets its environment lines, and a /clear inside the same process re-orients it.
#include <nlohmann/json.hpp>

#include "host/host_harness.hpp"
#include "state/perch_record.hpp"
#include "support/test_support.hpp"

namespace hosttest {
namespace {

using PluginHost = HostTest;

std::string user_line(const std::string& text) {
    return nlohmann::json{{"type", "user"}, {"message", {{"role", "user"}, {"content", text}}}}
               .dump() +
           "\n";
}

// Lays out the plugin with `make plugin`'s script and installs it into the host.
fs::path install_plugin(Host& host) {
    const fs::path market = host.root() / "mkt";
    const auto made = host.run(
        {std::string(ZIB_SOURCE_DIR) + "/scripts/make-plugin", ZIB_BINARY, market.string()});
    EXPECT_EQ(made.exit_code, 0) << made.describe();
    const auto added = host.run({"claude", "plugin", "marketplace", "add", market.string()});
    EXPECT_EQ(added.exit_code, 0) << added.describe();
    const auto installed = host.run({"claude", "plugin", "install", "kvr@zunder"});
    EXPECT_EQ(installed.exit_code, 0) << installed.describe();
    return market / "kvr" / ZIB_VERSION / "bin" / "zib";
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

}  // namespace
}  // namespace hosttest
