// File drops: the event parser, the commune envelope, the arm with a recording dispatcher, the
// place check on real folders and links, and the psyche's run on a dropped file with the host
// stand-in, alone and inside the wrapper loop.
#include "live/wrapper/file_drop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/path_text.hpp"
#include "cmd/poll.hpp"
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
#include "support/platform_skip.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using live::wrapper::FileDropOutcome;
using testsupport::eventually;
using testsupport::read_file;
using testsupport::write_file;

// Builds a file_drop event for the given kind and path, always passing "t", which matches the "t-"
// prefix of the drop files that the place checks below accept.
std::string event(std::string_view kind, std::string_view path) {
    return messaging::event::compose_file_drop_event(kind, path, "t");
}

// Answers every dispatch with the outcome given at construction and records each drop and each log
// line in call order. The records are mutable because the interface methods are const.
class RecordingDispatcher : public live::wrapper::FileDropDispatcher {
  public:
    explicit RecordingDispatcher(FileDropOutcome answer) : answer_(answer) {}
    FileDropOutcome dispatch_drop(const std::string& kind, const std::string& path) const override {
        drops.emplace_back(kind, path);
        return answer_;
    }
    void log_line(std::string_view msg) const override { lines.emplace_back(msg); }
    mutable std::vector<std::pair<std::string, std::string>> drops;
    mutable std::vector<std::string> lines;

  private:
    FileDropOutcome answer_;
};

// The arm logs receipt of any file_drop message and then either hands the parsed kind and path to
// the dispatcher, returning its answer unchanged, or logs a parse failure and returns Miss. A
// message that is not a file_drop gives Miss and no log lines.
TEST(FileDropArm, DispatchesAParsedDropAndPassesEverythingElseOn) {
    const std::string commune = event("commune", "/h/.claude/t-commune.md");
    const std::string signoff = event("signoff", "/h/.claude/t-signoff.md");
    const std::string hostile = event("commune", "/etc/passwd");
    using Drops = std::vector<std::pair<std::string, std::string>>;
    // answer is what the dispatcher returns; want is what the arm must return. drops and lines are
    // the exact records expected afterwards, so an empty list means the dispatcher was never
    // called or nothing was logged.
    struct Case {
        std::string msg;
        FileDropOutcome answer, want;
        Drops drops;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {commune,
         FileDropOutcome::Continue,
         FileDropOutcome::Continue,
         {{"commune", "/h/.claude/t-commune.md"}},
         {"[FILE-DROP] received file_drop control message",
          "[FILE-DROP] dispatching: kind=commune path=/h/.claude/t-commune.md"}},
        {signoff,
         FileDropOutcome::BreakLoop,
         FileDropOutcome::BreakLoop,
         {{"signoff", "/h/.claude/t-signoff.md"}},
         {"[FILE-DROP] received file_drop control message",
          "[FILE-DROP] dispatching: kind=signoff path=/h/.claude/t-signoff.md"}},
        // The dispatcher refused the place: the message goes on as an ordinary one.
        {commune,
         FileDropOutcome::Miss,
         FileDropOutcome::Miss,
         {{"commune", "/h/.claude/t-commune.md"}},
         {"[FILE-DROP] received file_drop control message",
          "[FILE-DROP] dispatching: kind=commune path=/h/.claude/t-commune.md"}},
        {hostile,
         FileDropOutcome::Continue,
         FileDropOutcome::Miss,
         {},
         {"[FILE-DROP] received file_drop control message",
          "[FILE-DROP] payload parse failed (body_len=" + std::to_string(hostile.size()) +
              "); falling through to MSG dispatch"}},
        {R"(<EVENT type="msg" from="bo">hello</EVENT>)",
         FileDropOutcome::Continue,
         FileDropOutcome::Miss,
         {},
         {}},
        {"PULSE_TRIGGER at 12:00", FileDropOutcome::Continue, FileDropOutcome::Miss, {}, {}},
    };
    // Each case gets a fresh dispatcher so no records carry over. In the /etc/passwd case the
    // dispatcher would answer Continue, yet the arm must return Miss without calling it.
    for (const auto& c : cases) {
        RecordingDispatcher d(c.answer);
        // The trailing message labels a failure with the case's input.
        EXPECT_EQ(live::wrapper::handle_file_drop_arm(d, c.msg), c.want) << c.msg;
        EXPECT_EQ(d.drops, c.drops) << c.msg;
        EXPECT_EQ(d.lines, c.lines) << c.msg;
    }
}

// A project with its .claude folder, a second project, and a folder outside both.
class DropPlaces : public ::testing::Test {
  protected:
    // Creates both projects' .claude folders and the outside folder; the drop files themselves are
    // written by each test.
    void SetUp() override {
        fs::create_directories(project / ".claude");
        fs::create_directories(other / ".claude");
        fs::create_directories(outside);
    }
    // Events carry paths in forward-slash form, so expected event paths are built through the same
    // conversion.
    static std::string slash(const fs::path& p) { return base::path_text::to_forward_slash(p); }
    using P = std::optional<fs::path>;
    // project is the Self's recorded folder, kind and path are as the event names them, and want
    // is the resolved own file or nullopt for a refusal.
    struct DropCase {
        fs::path project;
        std::string kind, path;
        P want;
    };
    // Every case asks on behalf of the id "t", so only a file named t-<kind>.md inside
    // project/.claude can be accepted.
    static void expect_cases(const std::vector<DropCase>& cases) {
        for (const auto& c : cases)
            EXPECT_EQ(live::wrapper::own_drop_file(c.project, "t", c.kind, c.path), c.want)
                << c.project << " " << c.kind << " " << c.path;
    }
    // root is declared before the paths below, so the temporary folder exists before
    // fs::canonical, which needs an existing path, runs on it. canonical also resolves any links
    // in the temp location, so the expected values are the fully resolved places.
    testsupport::TempDir root;
    fs::path project = fs::canonical(root.path()) / "proj";
    fs::path other = fs::canonical(root.path()) / "other";
    fs::path outside = fs::canonical(root.path()) / "outside";
};

// Accepted: the exact own path, one that steps out and back in with "..", and one that passes
// through a missing folder. Refused: the other project, another id's file, a kind that does not
// match the file name, a file outside the project, a relative path, an empty project and a project
// that does not exist.
TEST_F(DropPlaces, OnlyTheSelfsOwnFileAtItsOnePlaceIsActedOn) {
    const fs::path own = project / ".claude" / "t-commune.md";
    write_file(own, "x");
    write_file(other / ".claude" / "t-commune.md", "x");
    write_file(project / ".claude" / "u-commune.md", "x");
    write_file(outside / "secret-commune.md", "x");
    const std::vector<DropCase> cases = {
        {project, "commune", slash(own), P{own}},
        {project, "commune", slash(project / ".claude" / ".." / ".claude" / "t-commune.md"),
         P{own}},
        // Through a folder that does not exist: resolved by name.
        {project, "commune", slash(project / ".claude" / "gone" / ".." / "t-commune.md"), P{own}},
        {project, "commune", slash(other / ".claude" / "t-commune.md"), P{}},
        {project, "commune", slash(project / ".claude" / "u-commune.md"), P{}},
        {project, "signoff", slash(own), P{}},
        {project, "signoff", slash(outside / "secret-commune.md"), P{}},
        {project, "commune", ".claude/t-commune.md", P{}},
        {fs::path(), "commune", slash(own), P{}},
        {root.path() / "no-such-project", "commune", slash(own), P{}},
    };
    expect_cases(cases);
}

// Links are judged by where they lead. Reaching the project through a linked name still yields the
// resolved own file, while a link at the right name that points outside the project is refused
// under either of its names.
TEST_F(DropPlaces, LinksCountWhereTheyLead) {
    // Links cannot be created in the Windows run, so the test is skipped there.
    ZIB_SKIP_ON_WINDOWS(testsupport::kNoSymlinksUnderWine);
    const fs::path own = project / ".claude" / "t-commune.md";
    write_file(own, "x");
    write_file(outside / "secret-commune.md", "x");
    fs::create_symlink(outside / "secret-commune.md", project / ".claude" / "t-signoff.md");
    fs::create_symlink(project, root.path() / "proj-link");
    const std::vector<DropCase> cases = {
        // The project recorded through a link, the event naming the resolved place.
        {root.path() / "proj-link", "commune", slash(own), P{own}},
        {project, "commune", slash(root.path() / "proj-link" / ".claude" / "t-commune.md"), P{own}},
        // A link at the right name that leads out of the project, named either way.
        {project, "signoff", slash(project / ".claude" / "t-signoff.md"), P{}},
        {project, "signoff", slash(outside / "secret-commune.md"), P{}},
    };
    expect_cases(cases);
}

// The drop file need not exist yet; a missing file at the right place still resolves to that
// place.
TEST_F(DropPlaces, MissingDropFileAtTheRightPlaceIsStillTheOwnPlace) {
    const fs::path own = project / ".claude" / "t-signoff.md";
    EXPECT_EQ(live::wrapper::own_drop_file(project, "t", "signoff", slash(own)), own);
}

// Here project/.claude is a directory link into the outside folder, so even the correctly named
// file is refused, whether the event names it through the link or at its target.
TEST_F(DropPlaces, ClaudeFolderLinkedOutOfTheProjectIsRefused) {
    ZIB_SKIP_ON_WINDOWS(testsupport::kNoSymlinksUnderWine);
    fs::remove(project / ".claude");
    fs::create_directories(outside / ".claude");
    fs::create_directory_symlink(outside / ".claude", project / ".claude");
    write_file(outside / ".claude" / "t-commune.md", "x");
    EXPECT_EQ(live::wrapper::own_drop_file(project, "t", "commune",
                                           slash(project / ".claude" / "t-commune.md")),
              std::nullopt);
    EXPECT_EQ(live::wrapper::own_drop_file(project, "t", "commune",
                                           slash(outside / ".claude" / "t-commune.md")),
              std::nullopt);
}

// The Self's record names its project; the psyche's session runs through the host stand-in.
class ProcessFileDrop : public perchtest::LiveAgentTest {
  protected:
    // The extra JSON puts a "cwd" field holding the project into the Self's record, which is how
    // process_file_drop learns which project is the Self's own.
    void SetUp() override {
        fs::create_directories(project / ".claude");
        fs::create_directories(outside / ".claude");
        make_agent({.extra = ",\"cwd\":" + testsupport::FakeClaude::quoted(slash(project))});
    }
    // A fixed session id lets the tests check that each host run is given this id as its third
    // argument.
    static live::wrapper::WrapperState make_state() {
        auto state = LiveAgentTest::make_state();
        state.session_uuid = "0f8e2c1a-1111-4222-8333-444455556666";
        return state;
    }
    static std::string slash(const fs::path& p) { return base::path_text::to_forward_slash(p); }

    // As in DropPlaces, root must be declared before the paths that canonicalize it.
    testsupport::TempDir root;
    fs::path project = fs::canonical(root.path()) / "proj";
    fs::path outside = fs::canonical(root.path()) / "elsewhere";
    fs::path commune = project / ".claude" / "t-commune.md";
    fs::path signoff = project / ".claude" / "t-signoff.md";
};

// A run that succeeds deletes the commune file and logs "consumed". A run that exits non-zero
// keeps the file and its content for a later retry. Both return Continue, so the loop goes on
// either way.
TEST_F(ProcessFileDrop, CommuneRunThatSucceedsDeletesTheFileAndOneThatFailsKeepsIt) {
    write_file(commune, "shipped <v2> & \"more\"\nnext: tests");
    // Runs matching QQFAIL exit with 3; all other runs succeed with result "ok".
    claude.script(
        R"({"rules":[{"match":"QQFAIL","steps":[{"exit":3}]}],"default":{"result":"ok"}})");
    auto state = make_state();
    EXPECT_EQ(state.process_file_drop("commune", slash(commune)), FileDropOutcome::Continue);
    EXPECT_FALSE(fs::exists(commune));
    EXPECT_TRUE(logged("[FILE-DROP] consumed kind=commune path=" + slash(commune) + " (deleted)"))
        << log();

    write_file(commune, "QQFAIL this time");
    EXPECT_EQ(state.process_file_drop("commune", slash(commune)), FileDropOutcome::Continue);
    EXPECT_EQ(read_file(commune), "QQFAIL this time");
    EXPECT_TRUE(logged("[FILE-DROP] retained kind=commune path=" + slash(commune) +
                       " exit=3 (will retry on next consume)"))
        << log();

    // Exactly two runs, one per drop. The first run's input is a commune event whose body escapes
    // <, >, & and the double quote and turns the newline into <br>.
    const auto calls = claude.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0]["args"][2], state.session_uuid);
    const std::string in = calls[0]["stdin"];
    EXPECT_TRUE(in.starts_with(R"(<EVENT type="commune" timestamp=")")) << in;
    EXPECT_NE(in.find(R"(">shipped &lt;v2&gt; &amp; &quot;more&quot;<br>next: tests</EVENT>)"),
              std::string::npos)
        << in;
}

// A sign-off always ends the loop and deletes its file, even when the final turn exits 1. The file
// is rewritten on each pass because the previous pass deleted it.
TEST_F(ProcessFileDrop, SignoffRunsTheFinalTurnDeletesTheFileAndEndsTheLoopEvenWhenTheTurnFails) {
    for (const bool turn_fails : {false, true}) {
        write_file(signoff, "good night\nsee you");
        claude.script(turn_fails ? R"({"default":{"exit":1}})" : R"({"default":{"result":"bye"}})");
        auto state = make_state();
        EXPECT_EQ(state.process_file_drop("signoff", slash(signoff)), FileDropOutcome::BreakLoop);
        EXPECT_FALSE(fs::exists(signoff)) << turn_fails;
    }
    // Both final turns get an init_signoff event whose body ends with the fixed sign-off text
    // followed by the file content, with newlines as <br>.
    const auto calls = claude.calls();
    ASSERT_EQ(calls.size(), 2u);
    for (const auto& call : calls) {
        const std::string in = call["stdin"];
        EXPECT_TRUE(in.starts_with(R"(<EVENT type="init_signoff" timestamp=")")) << in;
        EXPECT_TRUE(in.ends_with(
            "Signoff initiated by Self<br><br>FINAL COMMUNE:<br>good night<br>see you</EVENT>"))
            << in;
    }
    EXPECT_TRUE(logged("[PSYCHE] final session exit=1")) << log();
    EXPECT_TRUE(logged("wrapper exiting"));
}

// A commune file that is not valid UTF-8 and a sign-off file that does not exist both fail to
// read. Each failure is logged and returns Continue, not BreakLoop. The bad file keeps its bytes,
// and the host is never run.
TEST_F(ProcessFileDrop, UnreadableDropIsKeptAndFeedsNothing) {
    write_file(commune, std::string("bad \xff\xfe bytes"));
    auto state = make_state();
    struct Case {
        std::string kind;
        fs::path file;
        std::string err;
    };
    for (const auto& c : std::vector<Case>{{"commune", commune, "valid UTF-8"},
                                           {"signoff", signoff, "No such file or directory"}}) {
        EXPECT_EQ(state.process_file_drop(c.kind, slash(c.file)), FileDropOutcome::Continue);
        EXPECT_TRUE(
            logged("[FILE-DROP] read failed kind=" + c.kind + " path=" + slash(c.file) + " err="))
            << log();
        EXPECT_TRUE(logged(c.err)) << log();
    }
    EXPECT_TRUE(logged("; retaining"));
    EXPECT_EQ(read_file(commune), "bad \xff\xfe bytes");
    EXPECT_TRUE(claude.calls().empty());
}

// A commune file in another folder, a sign-off link at the own place that leads outside, and that
// link's target named directly are all refused with Miss. Nothing is read, deleted or run, and the
// link itself survives.
TEST_F(ProcessFileDrop, DropOutsideTheSelfsProjectIsLeftAloneAndPassedOn) {
    ZIB_SKIP_ON_WINDOWS(testsupport::kNoSymlinksUnderWine);
    const fs::path foreign = outside / ".claude" / "t-commune.md";
    const fs::path target = outside / "notes-signoff.md";
    write_file(foreign, "not yours");
    write_file(target, "precious");
    fs::create_symlink(target, signoff);
    auto state = make_state();
    struct Case {
        std::string kind, path;
    };
    for (const auto& c : std::vector<Case>{{"commune", slash(foreign)},
                                           {"signoff", slash(signoff)},
                                           {"signoff", slash(target)}}) {
        EXPECT_EQ(state.process_file_drop(c.kind, c.path), FileDropOutcome::Miss) << c.path;
        EXPECT_TRUE(logged("[FILE-DROP] refused kind=" + c.kind + " path=" + c.path)) << log();
    }
    EXPECT_EQ(read_file(foreign), "not yours");
    EXPECT_EQ(read_file(target), "precious");
    EXPECT_TRUE(fs::is_symlink(signoff));
    EXPECT_TRUE(claude.calls().empty());
}

TEST_F(ProcessFileDrop, SelfWithoutARecordedProjectGetsNoDropActedOn) {
    // The Self's record is rewritten without a "cwd" field, so no project is known and even a
    // correctly placed drop is refused.
    perchtest::make_perch({.id = "t", .state = "live", .pid = "\"BUSY\""});
    write_file(commune, "hello");
    auto state = make_state();
    EXPECT_EQ(state.process_file_drop("commune", slash(commune)), FileDropOutcome::Miss);
    EXPECT_TRUE(logged("<no Self project folder>")) << log();
    EXPECT_TRUE(fs::exists(commune));
    EXPECT_TRUE(claude.calls().empty());
}

// Inside the loop: a commune drop never reaches the psyche as raw text, a foreign one does as an
// ordinary message, and a sign-off drop ends the loop after one final turn.
TEST_F(ProcessFileDrop, WrapperLoopActsOnDropsAndEndsOnASignoffDrop) {
    const fs::path foreign = outside / ".claude" / "t-commune.md";
    write_file(foreign, "not yours");
    write_file(commune, "QQCOMMUNE progress");
    claude.script(R"({"default":{"result":"noted"}})");
    // Both drops are queued in the psyche's inbox before the loop starts, so the loop meets them
    // in delivery order.
    for (const auto& [kind, path] :
         std::vector<std::pair<std::string, fs::path>>{{"commune", commune}, {"commune", foreign}})
        EXPECT_TRUE(messaging::delivery::deliver_body("t-psyche", "t", event(kind, slash(path))));

    auto state = make_state();
    std::atomic<bool> finished{false};
    // The loop runs on its own thread; finished lets the main thread see when run() has returned.
    std::thread runner([&] {
        state.run();
        finished = true;
    });
    // Waits for three runs: the run at index 0, which the checks below leave unchecked, and one
    // for each queued drop. Only then are the sign-off file and event written, so the sign-off is
    // processed after both drops.
    const bool fed = eventually([&] { return claude.calls().size() >= 3; }, 30000);
    write_file(signoff, "farewell");
    EXPECT_TRUE(
        messaging::delivery::deliver_body("t-psyche", "t", event("signoff", slash(signoff))));
    const bool ended = eventually([&] { return finished.load(); }, 30000);
    // A loop still waiting on its poll is ended by a sign-off, so a failing test cannot hang.
    if (!ended)
        (void)messaging::delivery::deliver_body_anonymous(
            "t-psyche", messaging::event::compose_init_signoff_payload("ts", std::nullopt));
    runner.join();
    ASSERT_TRUE(fed && ended) << log();

    const auto calls = claude.calls();
    // Four runs in order: the unchecked first one, the own commune as a commune event, the foreign
    // drop passed on verbatim as a file_drop event, and the final sign-off turn.
    ASSERT_EQ(calls.size(), 4u) << log();
    EXPECT_TRUE(calls[1]["stdin"].get<std::string>().starts_with(R"(<EVENT type="commune")"));
    EXPECT_TRUE(calls[2]["stdin"].get<std::string>().starts_with(
        R"(<EVENT type="file_drop" kind="commune" path=")" + slash(foreign)));
    EXPECT_TRUE(calls[3]["stdin"].get<std::string>().starts_with(R"(<EVENT type="init_signoff")"));
    EXPECT_NE(calls[3]["stdin"].get<std::string>().find("FINAL COMMUNE:<br>farewell"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(commune));
    EXPECT_FALSE(fs::exists(signoff));
    // The foreign file is left untouched while both own drop files are deleted.
    EXPECT_EQ(read_file(foreign), "not yours");
    EXPECT_TRUE(logged("file_drop signoff teardown — breaking inner-poll loop"));
    // The psyche's ready marker is checked to be gone after the loop ends.
    EXPECT_FALSE(fs::exists(psyche_dir / "ready"));
}

}  // namespace
