// Orphan detection: the Self-alive rule on real records and processes, the summariser's
// argument list and its awaited run, check_orphan's road with a stand-in summariser, and the
// wrapper loop ending on an orphan with the psyche's final turn.
#include "live/wrapper/orphan.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "cmd/send.hpp"
#include "live/signoff.hpp"
#include "live/wrapper/wrapper.hpp"
#include "messaging/delivery.hpp"
#include "messaging/event.hpp"
#include "state/spool.hpp"
#include "state/zibery.hpp"
#include "support/fake_claude_env.hpp"
#include "support/live_agent_fixture.hpp"
#include "support/perch_fixture.hpp"
#include "support/sleeper.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace orphan = live::wrapper::orphan;
using testsupport::read_file;
using testsupport::write_file;

// A session id in the 8-4-4-4-12 hex form. The check_orphan cases run the summariser only for
// exactly this value. An empty id or a flag-shaped one in the Self's record is logged and the
// summariser is skipped.
constexpr char kOrphanSession[] = "12345678-1234-1234-1234-123456789012";

// Each case expects the same fixed head, then the three values in uuid, self, psyche order. The
// values are passed through untouched, even when empty or shaped like a flag, so the function
// neither checks nor drops anything.
TEST(BuildOrphanFireArgs, TheCommandLineRunFixedHeadEndOfOptionsThenTheValues) {
    using A = orphan::OrphanFireArgs;
    struct Case {
        std::string uuid, self, psyche;
        A want;
    };
    const std::vector<Case> cases = {
        {"test-uuid-1234-aaaa-bbbb-cccccccccccc", "test-self", "test-self-psyche",
         A{"_echo-commune", "--force", "--", "test-uuid-1234-aaaa-bbbb-cccccccccccc", "test-self",
           "test-self-psyche"}},
        {"u", "s", "p", A{"_echo-commune", "--force", "--", "u", "s", "p"}},
        {"", "", "", A{"_echo-commune", "--force", "--", "", "", ""}},
        {"--forward-to-self", "--forward-to-self", "--forward-to-self",
         A{"_echo-commune", "--force", "--", "--forward-to-self", "--forward-to-self",
           "--forward-to-self"}},
    };
    // The uuid is streamed after a failure so the failing case can be told apart; the all-empty
    // case prints nothing there.
    for (const auto& c : cases)
        EXPECT_EQ(orphan::build_orphan_fire_args(c.uuid, c.self, c.psyche), c.want) << c.uuid;
}

// classify_orphan_return hands its flag straight back: true gives true and false gives false.
TEST(ClassifyOrphanReturn, IsItsArgument) {
    EXPECT_TRUE(orphan::classify_orphan_return(true));
    EXPECT_FALSE(orphan::classify_orphan_return(false));
}

// Only a full record with a non-empty session id yields a value. An empty id, a raw record in the
// shape written below, a perch directory with no record, and an id with no perch at all each yield
// nullopt.
TEST(ReadSelfSessionUuid, TheRecordsNonEmptySessionIdOnly) {
    testsupport::TempHome home;
    perchtest::make_perch({.id = "with", .session = kOrphanSession});
    perchtest::make_perch({.id = "empty", .session = ""});
    // The raw record holds the very same session id, yet the reader still gives nullopt for it. So
    // the id alone is not enough: the record must be one the reader accepts whole.
    perchtest::make_perch_raw(
        "broken", R"({"zib_id":"broken","session_id":")" + std::string(kOrphanSession) + R"("})");
    fs::create_directories(state::zibery::perch_dir("bare"));
    EXPECT_EQ(orphan::read_self_session_uuid_from_info("with"), kOrphanSession);
    for (const char* id : {"empty", "broken", "bare", "nobody"})
        EXPECT_EQ(orphan::read_self_session_uuid_from_info(id), std::nullopt) << id;
}

TEST(SelfAlive, ReadyFileThenClaudeProcessThenListener) {
    testsupport::TempHome home;
    // A process that stays up for the whole test; its pid, in the record's JSON form, is what
    // "alive" means in the cases.
    testsupport::Sleeper live_proc(false);
    // `dead` gets the pid of a process started and ended inside the inner scope. The cases expect
    // it to name no running process.
    std::uint32_t dead = 0;
    {
        testsupport::Sleeper gone(false);
        dead = gone.pid();
        gone.end();
    }
    // `alive` is JSON text for the pid field, as is `died` and the quoted "BUSY" marker used where
    // no number is recorded.
    const std::string alive = live_proc.json();
    const std::string died = std::to_string(dead);
    struct Case {
        std::string what;
        perchtest::PerchSpec spec;
        bool want;
        // How long before now the record was last written: a recorded pid naming a process
        // that started after it names another process that got the number again.
        std::chrono::minutes record_age{0};
    };
    // Read the table in order: a missing ready file gives false whatever runs. A recorded Claude
    // pid (parent_pid) decides next, so a live one beats a dead listener and a dead one beats a
    // live listener. With no Claude pid, the listener pid decides. An unreadable record counts as
    // alive. A record older than the live processes makes their pids count as reused, so the
    // answer is false.
    const std::vector<Case> cases = {
        {"no ready file",
         {.id = "s", .pid = alive, .ready = false, .parent_pid = live_proc.pid()},
         false},
        {"listener shut down, no Claude pid", {.id = "s", .pid = "\"BUSY\""}, true},
        {"Claude process alive, listener dead",
         {.id = "s", .pid = died, .parent_pid = live_proc.pid()},
         true},
        {"Claude process dead, listener alive",
         {.id = "s", .pid = alive, .parent_pid = dead},
         false},
        {"no Claude pid, listener alive", {.id = "s", .pid = alive}, true},
        {"no Claude pid, listener dead", {.id = "s", .pid = died}, false},
        {"record unreadable", {.id = "s", .extra = ",\"zib_id\":\"dup\""}, true},
        {"Claude pid now names a later process",
         {.id = "s", .pid = alive, .parent_pid = live_proc.pid()},
         false,
         std::chrono::minutes(10)},
        {"no Claude pid, listener pid names a later process",
         {.id = "s", .pid = alive},
         false,
         std::chrono::minutes(10)},
    };
    // Each case is taken by copy so its spec can be edited before the perch is made.
    for (auto c : cases) {
        // Every record is forced into perch "s", the one self_alive reads, so each case replaces
        // the last.
        c.spec.id = "s";
        std::error_code ec;
        // The error_code form is used so that the first case, with no perch yet, does not throw.
        fs::remove_all(state::zibery::perch_dir("s"), ec);
        perchtest::make_perch(c.spec);
        const fs::path record = state::zibery::info_file("s");
        // The record's write time is moved back by record_age. For the last two cases that is 10
        // minutes, so the processes in it started after the record was written.
        fs::last_write_time(record, fs::last_write_time(record) - c.record_age);
        EXPECT_EQ(orphan::self_alive("s"), c.want) << c.what;
    }
}

// A stand-in summariser: the host stand-in installed as "zib", which records its arguments,
// writes to both outputs and exits with 3, and when asked brings the Self back (`touch`: the
// Self's ready file).
struct SummariserStandIn {
    // Installs the built fake program under the name "zib" in `dir`. Its default answer writes
    // "out12345\n" (9 bytes) to stdout and "err\n" (4 bytes) to stderr, then exits 3: those are
    // the numbers Captured{3, 9, 4} expects below.
    explicit SummariserStandIn(const fs::path& dir, const std::optional<fs::path>& touch = {})
        : exe(testsupport::install_program_as(testsupport::built_program(FAKE_CLAUDE_BINARY), dir,
                                              "zib")) {
        // The script is JSON text; the touch path goes through quoted so it lands as a JSON
        // string, and the touch key is left out entirely when no path is given.
        fake.script(R"({"default":{"plain":"out12345\n","stderr":"err\n","exit":3)" +
                    (touch ? ",\"touch\":" + testsupport::FakeClaude::quoted(*touch) : "") + "}}");
    }
    // Each recorded call made under the name "zib" is one JSON object, and its "args" holds the
    // argument list the summariser got.
    std::vector<nlohmann::json> calls() const { return fake.calls_of("zib"); }

    // `fake` is declared before `exe`, so it exists when the constructor body scripts it.
    testsupport::FakeClaude fake;
    fs::path exe;
};

// A run that starts gives Captured with exit code 3 and the byte counts 9 and 4; the output text
// itself is not kept. A path with no program behind it gives SpawnFailed, carrying a non-empty
// error, instead.
TEST(DispatchOrphanFire, AwaitsTheChildAndKeepsOnlyItsSizes) {
    testsupport::TempDir dir;
    const SummariserStandIn summariser(dir.path());
    const auto args = orphan::build_orphan_fire_args(kOrphanSession, "t", "t-psyche");
    EXPECT_EQ(orphan::dispatch_orphan_fire(summariser.exe, args),
              orphan::DispatchOutcome(orphan::Captured{3, 9, 4}));
    // An end of options stands before the values, so none passes for a flag.
    ASSERT_EQ(summariser.calls().size(), 1u);
    EXPECT_EQ(summariser.calls()[0]["args"],
              nlohmann::json({"_echo-commune", "--force", "--", kOrphanSession, "t", "t-psyche"}));
    // Nothing is installed at this path, so the child cannot be started at all.
    const auto missing = orphan::dispatch_orphan_fire(dir.path() / "no-such-zib", args);
    ASSERT_TRUE(std::holds_alternative<orphan::SpawnFailed>(missing));
    EXPECT_FALSE(std::get<orphan::SpawnFailed>(missing).error.empty());
}

class CheckOrphan : public perchtest::LiveAgentTest {
  protected:
    // The agent's Self gets the valid session id, so a check that finds the Self gone has an id to
    // hand the summariser.
    void SetUp() override { make_agent({.session = kOrphanSession}); }
    static live::wrapper::WrapperState make_state(const fs::path& exe) {
        auto state = LiveAgentTest::make_state(1200, exe);
        // With no grace period, the re-check after the grace runs at once. A Self revived by the
        // summariser's run is therefore already back when it is looked at.
        state.orphan_grace = std::chrono::milliseconds(0);
        return state;
    }
    // The log's lines without their time stamps.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(log());
        for (std::string line; std::getline(in, line);)
            out.push_back(line.size() > 11 ? line.substr(11) : line);
        return out;
    }

    testsupport::TempDir tools;
};

// The Self made in SetUp is alive, so check_orphan returns false and leaves no trace: no log line,
// no summariser call and no row in the psyche's spool.
TEST_F(CheckOrphan, LiveSelfCostsNothing) {
    const SummariserStandIn summariser(tools.path());
    auto state = make_state(summariser.exe);
    EXPECT_FALSE(state.check_orphan());
    EXPECT_EQ(log(), "");
    EXPECT_TRUE(summariser.calls().empty());
    EXPECT_TRUE(rows("t-psyche").empty());
}

// The expected log runs in this order: spawn, then the run's result or the spawn failure, then
// "gone", then "confirmed" or "recovered". With no usable session id, the first two lines become
// one "skipping" line, but the sign-off still goes out. Only a recovered Self gives false.
TEST_F(CheckOrphan, GoneSelfGetsAFinalSummaryThenTheSignoffEnvelope) {
    const std::string spawn =
        "[ECHO-FIRE] orphan-path: spawning _echo-commune --force (no timeout)";
    const std::string gone =
        "Self parent session is gone (orphan detected via parent_pid), triggering INIT_SIGNOFF";
    const std::string confirmed =
        "Self parent confirmed gone after grace period, proceeding with INIT_SIGNOFF";
    const std::string recovered = "Self parent recovered during grace period, continuing normally";
    const std::string no_id =
        "[ECHO-FIRE] orphan-path: no Self info.json.session_id; skipping echo-commune";
    const std::string bad_id =
        "[ECHO-FIRE] orphan-path: Self info.json.session_id is not a session id; skipping "
        "echo-commune";
    const std::string ran = "[ECHO-FIRE] orphan-path: exit=3 stdout_bytes=9 stderr_bytes=4";
    // The defaults describe the plain orphan: a valid id, a Self that stays gone, an online psyche
    // and a summariser that exists.
    struct Case {
        std::string what;
        std::string session = kOrphanSession;
        bool comes_back = false;
        bool psyche_online = true;
        bool exe_exists = true;
        bool want;
        std::vector<std::string> want_lines;
    };
    const std::vector<Case> cases = {
        {.what = "gone for good", .want = true, .want_lines = {spawn, ran, gone, confirmed}},
        {.what = "back during the grace period",
         .comes_back = true,
         .want = false,
         .want_lines = {spawn, ran, gone, recovered}},
        {.what = "no session id",
         .session = "",
         .want = true,
         .want_lines = {no_id, gone, confirmed}},
        {.what = "a flag for a session id",
         .session = "--forward-to-self",
         .want = true,
         .want_lines = {bad_id, gone, confirmed}},
        {.what = "psyche offline",
         .psyche_online = false,
         .want = true,
         .want_lines = {spawn, ran, gone, confirmed}},
        {.what = "summariser missing",
         .exe_exists = false,
         .want = true,
         .want_lines = {spawn, "[ECHO-FIRE] orphan-path: spawn FAILED: ", gone, confirmed}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh home and tools directory per case keep one case's perches, spool rows and
        // recorded calls out of the next.
        testsupport::TempHome case_home;
        testsupport::TempDir case_tools;
        // The Self has no ready file, which alone makes self_alive false by the table above.
        self_dir = perchtest::make_perch(
            {.id = "t", .state = "live", .session = c.session, .pid = "\"BUSY\"", .ready = false});
        psyche_dir = perchtest::make_perch(
            {.id = "t-psyche", .state = "psyche", .pid = "\"BUSY\"", .ready = c.psyche_online});
        // For the "comes back" case, the summariser's run creates the Self's ready file, so the
        // re-check after the grace finds the Self alive.
        const SummariserStandIn summariser(
            case_tools.path(), c.comes_back ? std::optional(self_dir / "ready") : std::nullopt);
        // A path with no program behind it gives the "spawn FAILED" line, followed by the system's
        // error text.
        const fs::path exe = c.exe_exists ? summariser.exe : case_tools.path() / "missing";
        auto state = make_state(exe);
        EXPECT_EQ(state.check_orphan(), c.want);

        const auto got = lines();
        ASSERT_EQ(got.size(), c.want_lines.size()) << log();
        // Prefixes are compared because some lines go on past the fixed text, such as the spawn
        // failure's error.
        for (std::size_t i = 0; i < got.size(); ++i)
            EXPECT_TRUE(got[i].starts_with(c.want_lines[i])) << got[i];
        // The summariser runs only when it exists and the record holds the valid id; every other
        // case expects no call at all.
        const bool summarised = c.exe_exists && c.session == kOrphanSession;
        const auto calls = summariser.calls();
        ASSERT_EQ(calls.size(), summarised ? 1u : 0u);
        if (summarised) {
            EXPECT_EQ(calls[0]["args"], nlohmann::json({"_echo-commune", "--force", "--",
                                                        kOrphanSession, "t", "t-psyche"}));
        }
        // Whether or not the Self came back, an online psyche gets exactly one anonymous
        // init_signoff envelope in its spool, while an offline psyche gets none.
        const auto spooled = state::spool::peek_all("t-psyche", case_home.zibery());
        ASSERT_TRUE(spooled);
        if (c.psyche_online) {
            ASSERT_EQ(spooled->size(), 1u);
            EXPECT_EQ((*spooled)[0].from_id, "");
            const std::string& body = (*spooled)[0].body;
            // Only the opening and closing of the body are fixed; the timestamp between them
            // changes from run to run.
            EXPECT_TRUE(body.starts_with(R"(<EVENT type="init_signoff" timestamp=")")) << body;
            EXPECT_TRUE(body.ends_with(R"(">Signoff initiated by Self</EVENT>)")) << body;
        } else {
            EXPECT_TRUE(spooled->empty());
        }
    }
}

// The whole loop with the host stand-in: an orphaned psyche takes its leave with one final turn,
// whether the envelope waits in its spool or could not be sent; a Self that came back lets the
// envelope arrive through the next poll, which ends the loop the ordinary way.
class OrphanLoop : public CheckOrphan {
  protected:
    // Runs as the summariser when asked for _echo-commune (touching `touch` when given), as the
    // real program otherwise; the host stand-in answers "farewell".
    fs::path summariser_then_zib(const std::optional<fs::path>& touch = {}) {
        // Rules are tried in order. A call carrying "_echo-commune" prints nothing (and touches
        // the file when asked); a call made under the name "zib" execs the real zib binary, so the
        // inner poll is genuine. Anything else, the psyche's own runs, answers "farewell".
        claude.script(R"({"rules":[{"match":"_echo-commune","steps":[{"plain":"")" +
                      (touch ? ",\"touch\":" + testsupport::FakeClaude::quoted(*touch) : "") +
                      R"(}]},{"match":"name=zib","steps":[{"exec":)" +
                      testsupport::FakeClaude::quoted(testsupport::zib_binary()) +
                      R"(}]}],"default":{"result":"farewell"}})");
        // One program under the name "zib" serves as both the summariser and the inner poll, since
        // the wrapper starts both through its own executable.
        return testsupport::install_program_as(testsupport::built_program(FAKE_CLAUDE_BINARY),
                                               tools.path(), "zib");
    }
    // Runs the loop; a loop still waiting on its poll after a generous bound is ended by a
    // sign-off so that a failing test cannot hang. True when it ended on its own.
    static bool run_bounded(live::wrapper::WrapperState& state) {
        // `finished` is written on the runner thread and read here, hence the atomic.
        std::atomic<bool> finished{false};
        std::thread runner([&] {
            state.run();
            finished = true;
        });
        const bool ended = testsupport::eventually([&] { return finished.load(); }, 30000);
        // If the loop has not ended, an anonymous sign-off is delivered to wake the poll so that
        // join can return; the test still fails through the false return.
        if (!ended)
            (void)messaging::delivery::deliver_body_anonymous(
                "t-psyche", messaging::event::compose_init_signoff_payload("ts", std::nullopt));
        // The join runs on both roads, so the thread is never destroyed while still joinable.
        runner.join();
        return ended;
    }
};

TEST_F(OrphanLoop, OrphanedPsycheGetsItsFinalTurnBeforeTheWrapperEnds) {
    // An online psyche receives the envelope through its spool; an offline one cannot, and the
    // wrapper feeds it the envelope directly.
    for (const bool psyche_online : {true, false}) {
        SCOPED_TRACE(psyche_online);
        testsupport::TempHome case_home;
        const fs::path exe = summariser_then_zib();
        // The recorded calls build up across both rounds, so this round's calls are counted from
        // `before`.
        const std::size_t before = claude.calls().size();
        perchtest::make_perch({.id = "t",
                               .state = "live",
                               .session = kOrphanSession,
                               .pid = "\"BUSY\"",
                               .ready = false});
        psyche_dir = perchtest::make_perch(
            {.id = "t-psyche", .state = "psyche", .pid = "\"BUSY\"", .ready = psyche_online});
        auto state = make_state(exe);
        ASSERT_TRUE(run_bounded(state)) << log();

        const auto calls = claude.calls();
        // The last call is the final turn. It is fed the sign-off envelope, and its third argument
        // is the wrapper's own session id.
        ASSERT_EQ(calls.size(), before + 2) << log();
        const std::string in = calls.back()["stdin"];
        EXPECT_TRUE(in.starts_with(R"(<EVENT type="init_signoff")")) << in;
        EXPECT_EQ(calls.back()["args"][2], state.session_uuid);
        const std::string text = log();
        EXPECT_NE(text.find("orphan confirmed, breaking inner-poll loop"), std::string::npos);
        EXPECT_NE(text.find("wrapper exiting"), std::string::npos);
        // No inner poll ever returned: the orphan check ended the loop before any poll result.
        EXPECT_EQ(text.find("poll exited"), std::string::npos) << text;
        // Online, the envelope went to the spool and is taken from there; offline, it is fed
        // directly.
        EXPECT_EQ(text.find("orphan: no sign-off waiting in spool") == std::string::npos,
                  psyche_online);
        EXPECT_TRUE(state::spool::peek_all("t-psyche", case_home.zibery())->empty());
        EXPECT_FALSE(fs::exists(psyche_dir / "ready"));
    }
}

// The summariser's run brings the Self's ready file back. The re-check then finds it alive, the
// sign-off already in the psyche's spool is returned by the next real poll, and the loop ends
// through its ordinary sign-off road.
TEST_F(OrphanLoop, SelfBackDuringTheGracePeriodLetsTheEnvelopeEndTheLoopThroughThePoll) {
    perchtest::make_perch(
        {.id = "t", .state = "live", .session = kOrphanSession, .pid = "\"BUSY\"", .ready = false});
    // The Self starts with no ready file, so the first check treats it as an orphan.
    fs::remove(self_dir / "ready");
    auto state = make_state(summariser_then_zib(self_dir / "ready"));
    ASSERT_TRUE(run_bounded(state)) << log();

    const auto calls = claude.calls();
    // Two calls in all: the fresh session, then the final turn fed the envelope.
    ASSERT_EQ(calls.size(), 2u) << log();
    EXPECT_TRUE(calls[1]["stdin"].get<std::string>().starts_with(R"(<EVENT type="init_signoff")"));
    const std::string text = log();
    EXPECT_NE(text.find("Self parent recovered during grace period, continuing normally"),
              std::string::npos);
    EXPECT_EQ(text.find("orphan confirmed"), std::string::npos);
    EXPECT_NE(text.find("poll exited code=0"), std::string::npos) << text;
    EXPECT_NE(text.find("[PSYCHE] final session exit=0"), std::string::npos);
    EXPECT_FALSE(fs::exists(psyche_dir / "ready"));
}

}  // namespace
