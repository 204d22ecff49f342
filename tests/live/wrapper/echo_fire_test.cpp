// The echo-commune cadence and the detached summariser: the sentinel's age and the decision it
// gives, the child's command line, and the wrapper's fires with real `_echo-commune` children,
// a real transcript, and the host stand-in answering as `claude`.
#include "live/wrapper/echo_fire.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "base/time.hpp"
#include "live/wrapper/echo_commune.hpp"
#include "live/wrapper/wrapper.hpp"
#include "platform/local_time.hpp"
#include "state/spool.hpp"
#include "state/zibery.hpp"
#include "support/fake_claude_env.hpp"
#include "support/live_agent_fixture.hpp"
#include "support/perch_fixture.hpp"
#include "support/test_support.hpp"
#include "support/wine.hpp"

namespace {

namespace fs = std::filesystem;
namespace echo_fire = live::wrapper::echo_fire;

// Whether the wrapper's cadence decides to start a summariser.
bool fires(const fs::path& sentinel, echo_fire::Duration window) {
    return std::holds_alternative<echo_fire::Fire>(echo_fire::fire_decision(sentinel, window));
}
using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::eventually;

// Sets the file's modification time `age` into the past.
void backdate(const fs::path& file, std::chrono::seconds age) {
    fs::last_write_time(file, fs::file_time_type::clock::now() - age);
}

void write_empty(const fs::path& file) { testsupport::write_file(file, ""); }

TEST(EchoFireWindow, FifteenMinutes) { EXPECT_EQ(echo_fire::ECHO_COMMUNE_WINDOW, 900s); }

TEST(EchoFireDecision, NoSentinelNeverFiresWhateverTheWindow) {
    testsupport::TempDir dir;
    const fs::path sentinel = dir.path() / ".more-done";
    for (const auto window : {echo_fire::Duration(900s), echo_fire::Duration(0)}) {
        EXPECT_EQ(echo_fire::fire_decision(sentinel, window),
                  echo_fire::EchoFireDecision(echo_fire::SkipNoSentinel{}));
        EXPECT_FALSE(fires(sentinel, window));
        EXPECT_FALSE(echo_fire::sentinel_age(sentinel));
    }
}

TEST(EchoFireDecision, NewSentinelIsFreshUntilTheWindowAndRemovingItRestartsTheAge) {
    testsupport::TempDir dir;
    const fs::path sentinel = dir.path() / ".more-done";
    write_empty(sentinel);
    const auto age = echo_fire::sentinel_age(sentinel);
    ASSERT_TRUE(age);
    EXPECT_LT(*age, 5s);
    const auto decision = echo_fire::fire_decision(sentinel, 900s);
    const auto* fresh = std::get_if<echo_fire::SkipSentinelFresh>(&decision);
    ASSERT_TRUE(fresh);
    EXPECT_GT(fresh->remaining, 0s);
    EXPECT_LE(fresh->remaining, 900s);
    EXPECT_FALSE(fires(sentinel, 900s));
    EXPECT_TRUE(fires(sentinel, 0s));

    // Idle for 16 minutes: due. Removed: nothing is due. Written anew: the age starts again.
    backdate(sentinel, 16min);
    EXPECT_TRUE(fires(sentinel, 900s));
    fs::remove(sentinel);
    EXPECT_FALSE(fires(sentinel, 0s));
    write_empty(sentinel);
    EXPECT_FALSE(fires(sentinel, 900s));
    EXPECT_TRUE(fires(sentinel, 0s));
}

TEST(EchoFireDecision, WritingTheSentinelAgainKeepsItsAge) {
    if (testsupport::under_wine())
        GTEST_SKIP() << "Wine renews a file's creation time when the file is rewritten in place";
    testsupport::TempDir dir;
    const fs::path sentinel = dir.path() / ".more-done";
    write_empty(sentinel);
    ASSERT_TRUE(eventually([&] { return echo_fire::sentinel_age(sentinel).value_or(0s) >= 50ms; }));
    // What the idle hook does at the next idle prompt: the same file, emptied in place.
    write_empty(sentinel);
    EXPECT_GE(echo_fire::sentinel_age(sentinel).value_or(0s), 50ms);
}

TEST(EchoFireDecision, RemainingTimeOfAnAgedSentinel) {
    testsupport::TempDir dir;
    const fs::path sentinel = dir.path() / ".more-done";
    write_empty(sentinel);
    const struct {
        std::chrono::seconds age;
        std::chrono::seconds low, high;  // bounds of the remaining time
    } cases[] = {{14min, 50s, 60s}, {10min, 290s, 300s}, {1min, 830s, 840s}};
    for (const auto& c : cases) {
        backdate(sentinel, c.age);
        const auto decision = echo_fire::fire_decision(sentinel, echo_fire::ECHO_COMMUNE_WINDOW);
        const auto* fresh = std::get_if<echo_fire::SkipSentinelFresh>(&decision);
        ASSERT_TRUE(fresh) << c.age.count();
        EXPECT_GT(fresh->remaining, c.low) << c.age.count();
        EXPECT_LE(fresh->remaining, c.high) << c.age.count();
    }
}

TEST(EchoFirePulseOverride, WholeSecondsRoundedUpNeverBelowAMinuteNorAboveThePeriod) {
    struct Case {
        echo_fire::Duration remaining;
        std::uint64_t period, want;
    };
    const Case cases[] = {
        {0s, 1200, 60},
        {30s, 1200, 60},
        {59s, 1200, 60},
        {60s, 1200, 60},
        {61s, 1200, 61},
        {500s, 1200, 500},
        {300s, 1200, 300},
        {60s + 1ms, 1200, 61},
        {1ns, 1200, 60},
        {299s + 200ms, 1200, 300},
        // A period shorter than the time left already wakes the wrapper sooner.
        {897s, 40, 40},
        {30s, 40, 40},
        {500s, 500, 500},
        {500s, 499, 499},
        {900s, 60, 60},
    };
    for (const auto& c : cases)
        EXPECT_EQ(echo_fire::pulse_override_secs(c.remaining, c.period), c.want)
            << c.remaining.count() << " " << c.period;
}

TEST(EchoFireArgv, FlagsThenTheSeparatorThenTheThreeIdsUnchanged) {
    using V = std::vector<std::string>;
    EXPECT_EQ(echo_fire::build_inner_argv("uuid-c", "self-c", "psyche-c", false, false),
              (V{"_echo-commune", "--", "uuid-c", "self-c", "psyche-c"}));
    EXPECT_EQ(
        echo_fire::build_inner_argv("uuid-f", "self-f", "psyche-f", true, true),
        (V{"_echo-commune", "--force", "--forward-to-self", "--", "uuid-f", "self-f", "psyche-f"}));
    EXPECT_EQ(echo_fire::build_inner_argv("u", "s", "p", true, false),
              (V{"_echo-commune", "--force", "--", "u", "s", "p"}));
    EXPECT_EQ(echo_fire::build_inner_argv("u", "s", "p", false, true),
              (V{"_echo-commune", "--forward-to-self", "--", "u", "s", "p"}));
    // An id that looks like a flag stays a positional.
    EXPECT_EQ(echo_fire::build_inner_argv("u", "--force", "p", false, false),
              (V{"_echo-commune", "--", "u", "--force", "p"}));
}

constexpr char kFireSession[] = "0f8e2c1a-1111-4222-8333-444455556666";
constexpr char kFirePrior[] = "ABCDEF12-3456-789A-BCDE-F12345678901";
constexpr std::int64_t kFireCursor = 1713600000;

std::string fire_said(std::int64_t offset, std::string_view text) {
    return json{{"type", "user"},
                {"timestamp", *platform::local_time::format_utc_iso(kFireCursor + offset)},
                {"message", {{"role", "user"}, {"content", text}}}}
               .dump() +
           "\n";
}

// A live Self "t" working in a project folder, its psyche perch online but not listening (so
// every brief lands in a spool), and transcripts of two of the Self's sessions.
class EchoFire : public perchtest::LiveAgentTest {
  protected:
    void SetUp() override {
        fs::create_directories(project);
        make_agent({.session = kFireSession, .extra = cwd()});
        testsupport::write_file(state::zibery::last_commune_epoch_path("t"),
                                std::to_string(kFireCursor));
        testsupport::write_file(transcript(kFireSession), fire_said(5, "fix the parser"));
        // Nothing new since the cursor: only a forced run goes to the host.
        testsupport::write_file(transcript(kFirePrior), fire_said(-5, "old news"));
        claude.script(R"({"default":{"result":"<zib:brief>Parser fixed.</zib:brief>"}})");
    }
    std::string cwd() const { return ",\"cwd\":" + json(project.string()).dump(); }
    void make_self(const std::string& session) {
        perchtest::make_perch(
            {.id = "t", .state = "live", .session = session, .pid = "\"BUSY\"", .extra = cwd()});
    }
    fs::path transcript(const std::string& session) const {
        return config.path() / "projects" / state::zibery::encode_project_path(project) /
               (session + ".jsonl");
    }
    fs::path sentinel() const { return psyche_dir / ".more-done"; }
    std::size_t log_count(std::string_view text) const {
        const std::string all = log();
        std::size_t n = 0;
        for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        return n;
    }
    // The pids of the summarisers the wrapper logged as started.
    std::vector<std::uint32_t> spawned() const {
        std::vector<std::uint32_t> pids;
        const std::string all = log();
        constexpr std::string_view key = "[ECHO-FIRE] spawned _echo-commune pid=";
        for (auto at = all.find(key); at != std::string::npos; at = all.find(key, at + 1))
            pids.push_back(static_cast<std::uint32_t>(std::stoul(all.substr(at + key.size()))));
        return pids;
    }
    // Waits until every summariser started so far has ended, and checks that none is the
    // wrapper's child: none can be left a zombie waiting for the wrapper to reap it (POSIX;
    // Windows has no zombies, an ended process is gone whoever started it).
    void expect_summarisers_done_and_not_ours() const {
        for (const std::uint32_t pid : spawned()) {
#ifndef _WIN32
            EXPECT_TRUE(testsupport::not_our_child(pid)) << pid;
#endif
            EXPECT_TRUE(eventually([&] { return testsupport::process_gone(pid); }, 30000)) << pid;
        }
        EXPECT_FALSE(live::wrapper::echo_commune::run_in_progress("t-psyche"));
    }
    static bool is_brief(const state::spool::SpoolRow& row) {
        return row.body.starts_with(R"(<EVENT type="echo_commune" from="t-psyche" )") &&
               row.body.ends_with(">Parser fixed.</EVENT>");
    }

    testsupport::TempDir config;
    testsupport::ScopedEnv config_env{"CLAUDE_CONFIG_DIR", config.path().string()};
    testsupport::ScopedEnv session_env{"ZIB_SESSION_ID", std::nullopt};
    testsupport::TempDir project_parent;
    fs::path project = project_parent.path() / "proj";
};

TEST_F(EchoFire, CadenceWithoutSentinelOrBeforeTheWindowStartsNothing) {
    auto state = make_state();
    state.fire_echo_commune_if_due();
    EXPECT_FALSE(state.next_pulse_override);

    // Still inside the window: the next poll is shortened to wake when it is crossed.
    write_empty(sentinel());
    state.fire_echo_commune_if_due();
    ASSERT_TRUE(state.next_pulse_override);
    EXPECT_GT(*state.next_pulse_override, 890u);
    EXPECT_LE(*state.next_pulse_override, 900u);
    backdate(sentinel(), 10min);
    state.fire_echo_commune_if_due();
    EXPECT_GT(*state.next_pulse_override, 290u);
    EXPECT_LE(*state.next_pulse_override, 300u);
    backdate(sentinel(), 14min + 30s);
    state.fire_echo_commune_if_due();
    EXPECT_EQ(state.next_pulse_override, 60u);
    // A wrapper that pulses more often than the time left keeps its own period.
    live::wrapper::WrapperState quick("t", 40, 0, "t-psyche-0-00-00");
    backdate(sentinel(), 5s);
    quick.fire_echo_commune_if_due();
    EXPECT_EQ(quick.next_pulse_override, 40u);
    EXPECT_EQ(quick.select_pulse_period(), 40u);

    EXPECT_TRUE(fs::exists(sentinel()));
    EXPECT_TRUE(spawned().empty()) << log();
}

TEST_F(EchoFire, CadenceFiresOncePerIdlePeriodAndTheBriefLandsInThePsychesSpool) {
    write_empty(sentinel());
    backdate(sentinel(), 16min);
    auto state = make_state();
    state.fire_echo_commune_if_due();
    EXPECT_FALSE(state.next_pulse_override);
    EXPECT_FALSE(fs::exists(sentinel()));
    ASSERT_EQ(spawned().size(), 1u) << log();
    EXPECT_NE(
        log().find("session=" + std::string(kFireSession) + " force=false forward_to_self=false"),
        std::string::npos)
        << log();

    ASSERT_TRUE(eventually([&] { return rows("t-psyche").size() == 1; }, 30000)) << log();
    EXPECT_TRUE(is_brief(rows("t-psyche")[0])) << rows("t-psyche")[0].body;
    EXPECT_TRUE(rows("t").empty());
    expect_summarisers_done_and_not_ours();
    // The summariser summarised the Self's current session.
    ASSERT_EQ(claude.calls().size(), 1u);
    EXPECT_NE(claude.calls()[0]["args"].dump().find(state::zibery::encode_project_path(project)),
              std::string::npos);

    // The same idle period gives nothing more.
    state.fire_echo_commune_if_due();
    EXPECT_EQ(spawned().size(), 1u);
}

TEST_F(EchoFire, CadenceDueWithoutAUsableSelfSessionKeepsTheSentinelForLater) {
    write_empty(sentinel());
    backdate(sentinel(), 16min);
    auto state = make_state();
    for (const std::string session : {"", "not-a-session"}) {
        make_self(session);
        state.fire_echo_commune_if_due();
        EXPECT_TRUE(fs::exists(sentinel())) << session;
    }
    EXPECT_NE(log().find("[ECHO-FIRE] cadence: no Self info.json.session_id; skipping "
                         "echo-commune"),
              std::string::npos);
    EXPECT_NE(log().find("[ECHO-FIRE] not spawning _echo-commune: session id is not a session id "
                         "(len=13)"),
              std::string::npos);
    EXPECT_TRUE(spawned().empty()) << log();
}

TEST_F(EchoFire, RequestRunsForcedForThePriorSessionWithOrWithoutTheSelf) {
    for (const bool forward : {true, false}) {
        SCOPED_TRACE(forward);
        auto state = make_state();
        const std::size_t before = rows("t-psyche").size();
        state.fire_echo_commune_force(kFirePrior, forward, "clear");
        EXPECT_NE(log().find(fmt::format("[FIRE-EC] spawning _echo-commune --force "
                                         "prior_session={} forward_to_self={} source=clear",
                                         kFirePrior, forward)),
                  std::string::npos);
        // No sentinel, nothing new in the transcript: only --force takes it to the host.
        ASSERT_TRUE(eventually([&] { return rows("t-psyche").size() == before + 1; }, 30000))
            << log();
        EXPECT_TRUE(is_brief(rows("t-psyche").back()));
        expect_summarisers_done_and_not_ours();
        const auto self = rows("t");
        if (forward) {
            ASSERT_EQ(self.size(), 1u);
            EXPECT_EQ(self[0].from_id, "t-psyche");
            EXPECT_EQ(self[0].body, rows("t-psyche").back().body);
        } else {
            EXPECT_EQ(self.size(), 1u);  // only the first round's
        }
    }
    EXPECT_FALSE(fs::exists(sentinel()));
}

TEST_F(EchoFire, ARequestWhileASummariserRunsWaitsItsTurnACadenceFireTriesAgainLater) {
    const fs::path gate = project_parent.path() / "gate";
    claude.script(
        json{{"default",
              {{"result", "<zib:brief>Parser fixed.</zib:brief>"}, {"wait_for", gate.string()}}}}
            .dump());
    auto state = make_state();
    state.fire_echo_commune_force(kFireSession, false, "compact");
    ASSERT_TRUE(claude.wait_calls(1)) << log();
    ASSERT_TRUE(live::wrapper::echo_commune::run_in_progress("t-psyche"));

    // A /clear lands while it runs: the request is started all the same and waits its turn.
    state.fire_echo_commune_force(kFirePrior, true, "clear");
    EXPECT_EQ(log_count("dropped"), 0u) << log();
    EXPECT_EQ(spawned().size(), 2u) << log();
    // A cadence fire meanwhile would only summarise what the running one does: it waits.
    write_empty(sentinel());
    backdate(sentinel(), 16min);
    state.fire_echo_commune_if_due();
    EXPECT_EQ(log_count("_echo-commune already running for t-psyche; cadence fire dropped"), 1u);
    EXPECT_TRUE(fs::exists(sentinel()));
    EXPECT_EQ(spawned().size(), 2u);

    // One after the other, both reach the host; the request's brief also goes to the Self.
    write_empty(gate);
    ASSERT_TRUE(
        eventually([&] { return rows("t-psyche").size() == 2 && rows("t").size() == 1; }, 30000))
        << log();
    expect_summarisers_done_and_not_ours();
    EXPECT_EQ(claude.calls().size(), 2u);
    EXPECT_EQ(rows("t")[0].body, rows("t-psyche")[1].body);

    // The idle period still gets its turn; the first run moved the cursor past everything.
    state.fire_echo_commune_if_due();
    EXPECT_FALSE(fs::exists(sentinel()));
    EXPECT_EQ(spawned().size(), 3u);
    expect_summarisers_done_and_not_ours();
    EXPECT_EQ(claude.calls().size(), 2u);
}

TEST_F(EchoFire, ASummariserStartedWhileAnotherRunsWaitsForItAndStartsFromItsCursor) {
    const fs::path gate = project_parent.path() / "gate";
    claude.script(
        json{{"default",
              {{"result", "<zib:brief>Parser fixed.</zib:brief>"}, {"wait_for", gate.string()}}}}
            .dump());
    const auto run = [](std::vector<std::string> flags) {
        std::vector<std::string> argv = {testsupport::zib_binary().string(), "_echo-commune"};
        argv.insert(argv.end(), flags.begin(), flags.end());
        argv.insert(argv.end(), {"--", kFireSession, "t", "t-psyche"});
        return std::make_unique<testsupport::BackgroundProcess>(argv);
    };
    auto first = run({});
    ASSERT_TRUE(claude.wait_calls(1));
    auto second = run({});
    ASSERT_TRUE(eventually(
        [&] {
            return second->err().find("another run for t-psyche is under way; waiting for it") !=
                   std::string::npos;
        },
        30000))
        << second->err();
    write_empty(gate);
    EXPECT_EQ(first->wait(30000), 0) << first->err();
    EXPECT_EQ(second->wait(30000), 0) << second->err();
    EXPECT_NE(second->err().find("nothing new since the last commune"), std::string::npos)
        << second->err();
    EXPECT_EQ(claude.calls().size(), 1u);
    EXPECT_EQ(rows("t-psyche").size(), 1u);
}

}  // namespace
