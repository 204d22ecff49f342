// The ends of a session that come without a hook, and its return, with the real Claude Code CLI
// and the plugin installed: the CLI killed while a poll of its session streams in the background,
// a session that ended and is resumed in a new process, and one session held by two processes.
#include <nlohmann/json.hpp>

#include "host/host_harness.hpp"
#include "state/perch_record.hpp"
#include "state/spool.hpp"
#include "support/test_support.hpp"

namespace hosttest {
namespace {

using SessionEndsHost = HostTest;
using testsupport::eventually;

// Lays out the plugin with `make plugin`'s script and installs it into the host.
void install_kvr_plugin(Host& host) {
    const fs::path market = host.root() / "mkt";
    const auto made = host.run({std::string(ZIB_SOURCE_DIR) + "/scripts/make-plugin", ZIB_BINARY,
                                market.string(), ZIB_VERSION});
    ASSERT_EQ(made.exit_code, 0) << made.describe();
    const auto added = host.run({"claude", "plugin", "marketplace", "add", market.string()});
    ASSERT_EQ(added.exit_code, 0) << added.describe();
    const auto installed = host.run({"claude", "plugin", "install", "kvr@zunder"});
    ASSERT_EQ(installed.exit_code, 0) << installed.describe();
}

std::optional<state::perch_record::InfoJson> perch_record(Host& host, const std::string& id) {
    return state::perch_record::read_info(host.kvr_home() / "zibery" / id / "info.json");
}

// A `claude -p` run left going in the background, so that the test can end it as it likes.
std::unique_ptr<testsupport::BackgroundProcess> claude_in_background(
    Host& host, const std::vector<std::string>& args) {
    std::vector<std::string> argv{claude_binary().string(), "-p"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"--output-format", "json"});
    return std::make_unique<testsupport::BackgroundProcess>(
        argv, testsupport::RunOptions{.env = host.env_changes(), .cwd = host.project()});
}

// The steps of a turn that takes up perch `id`, starts its streaming poll in the background
// and then keeps the session busy until the test is done with it.
std::vector<Step> take_up_and_stay(const std::string& id) {
    return {Step::bash("$ZIB setup " + id),
            Step::tool("Bash", {{"command", "$ZIB poll " + id},
                                {"run_in_background", true},
                                {"description", "kvr event"}}),
            Step::bash("sleep 120"), Step::say("done")};
}

// Claude Code killed outright (SIGKILL) while the poll of its session streams in the
// background: the poll ends by itself, the perch is offline, and what is sent then waits.
TEST_F(SessionEndsHost, APollEndsWithTheCliKilledOutright) {
    install_kvr_plugin(host());
    host().server().script({{.match = "K1", .steps = take_up_and_stay("k1")}});
    auto session = claude_in_background(host(), {"K1 go"});
    std::optional<std::uint32_t> poll;
    ASSERT_TRUE(eventually(
        [&] {
            const auto r = perch_record(host(), "k1");
            if (!r || !r->pid.number() || !r->parent_start) return false;
            poll = r->pid.number();
            return r->parent_pid == static_cast<std::uint32_t>(session->pid()) &&
                   fs::exists(host().kvr_home() / "zibery" / "k1" / "ready");
        },
        60000))
        << session->err();
    const testsupport::KnownProcess polling(*poll);

    session->kill();
    ASSERT_TRUE(session->wait(20000));
    ASSERT_TRUE(eventually([&] { return polling.gone(); }));
    EXPECT_FALSE(fs::exists(host().kvr_home() / "zibery" / "k1" / "ready"));
    const auto sent = testsupport::run_zib({"send", "k1", "bob"}, {.stdin_text = "later"});
    EXPECT_TRUE(sent.out.starts_with("SPOOLED:k1")) << sent.out;
}

// A session that ended (its SessionEnd hook took its perch offline) is continued in a new
// process: its perch is back, and the message sent meanwhile reaches the model once.
TEST_F(SessionEndsHost, AContinuedSessionGetsItsPerchAndItsMessageOnce) {
    install_kvr_plugin(host());
    host().server().script({
        {.match = "R1", .steps = {Step::bash("$ZIB setup r1"), Step::say("set up")}},
        {.match = "R2", .steps = {Step::bash("$ZIB whoami"), Step::say("{{tool_result}}")}},
    });
    const auto first = host().claude({"R1 go"});
    ASSERT_EQ(first.exit_code, 0) << first.describe();
    const fs::path perch = host().kvr_home() / "zibery" / "r1";
    ASSERT_TRUE(eventually([&] { return !fs::exists(perch / "ready"); })) << first.describe();
    const auto sent =
        testsupport::run_zib({"send", "r1", "bob"}, {.stdin_text = "meanwhile for r1"});
    EXPECT_TRUE(sent.out.starts_with("SPOOLED:r1")) << sent.out;

    const auto second = host().claude({"R2 go", "--continue"});
    ASSERT_EQ(second.exit_code, 0) << second.describe();
    EXPECT_EQ(second.result(), "r1") << second.describe();
    // Shown in one hook's block, not again by a later one of the same turn.
    std::optional<Request> asked;
    for (const auto& req : host().server().message_requests())
        if (req.rule == "R2" && req.step == 1) asked = req;
    ASSERT_TRUE(asked) << second.describe();
    const std::string text = asked->conversation_text();
    const auto at = text.find("meanwhile for r1");
    ASSERT_NE(at, std::string::npos) << text.substr(0, 3000);
    EXPECT_EQ(text.find("meanwhile for r1", at + 1), std::string::npos);
    const auto rows = state::spool::peek_all("r1", host().kvr_home() / "zibery");
    ASSERT_TRUE(rows);
    EXPECT_TRUE(rows->empty());  // delivered
}

// The same session resumed in a second process while the first still runs and polls: the
// second neither takes the perch at its start nor ends the first's poll at its end.
TEST_F(SessionEndsHost, ASecondProcessOfTheSessionLeavesTheFirstsPerchAlone) {
    install_kvr_plugin(host());
    const std::string sid = "2b7c1d9e-4f3a-4c5b-9d6e-7f8091a2b3c4";
    host().server().script({
        {.match = "T1", .steps = take_up_and_stay("t3")},
        {.match = "T2", .steps = {Step::say("second")}},
    });
    auto first = claude_in_background(host(), {"T1 go", "--session-id", sid});
    std::optional<std::uint32_t> poll;
    ASSERT_TRUE(eventually(
        [&] {
            const auto r = perch_record(host(), "t3");
            if (!r || !r->pid.number()) return false;
            poll = r->pid.number();
            return fs::exists(host().kvr_home() / "zibery" / "t3" / "ready") &&
                   testsupport::run_zib({"send", "t3", "bob"}, {.stdin_text = "ping"})
                       .out.starts_with("SENT:t3 (live)");
        },
        60000))
        << first->err();
    const testsupport::KnownProcess polling(*poll);

    const auto second = host().claude({"T2 go", "--resume", sid});
    ASSERT_EQ(second.exit_code, 0) << second.describe();

    EXPECT_FALSE(polling.gone());
    EXPECT_TRUE(fs::exists(host().kvr_home() / "zibery" / "t3" / "ready"));
    EXPECT_EQ(perch_record(host(), "t3")->parent_pid, static_cast<std::uint32_t>(first->pid()));
    const auto sent = testsupport::run_zib({"send", "t3", "bob"}, {.stdin_text = "still yours"});
    EXPECT_TRUE(sent.out.starts_with("SENT:t3 (live)")) << sent.out;
    first->kill();
}

}  // namespace
}  // namespace hosttest
