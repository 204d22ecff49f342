// `zib _echo-commune` end to end: a real transcript under a scratch Claude config folder, the
// host stand-in answering as `claude`, and the brief arriving in the psyche's (and Self's) spool.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/time.hpp"
#include "state/spool.hpp"
#include "state/zibery.hpp"
#include "support/fake_claude_env.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::read_file;
using testsupport::run_zib;
using testsupport::transcript_turn;
using testsupport::write_file;

// The Self's session id: SetUp records it in the Self's info.json and names the transcript file
// after it, and `run` passes it as the session argument unless a test gives another.
constexpr char kCommuneSession[] = "0f8e2c1a-1111-4222-8333-444455556666";
// The commune cursor written in SetUp: transcript turns stamped before it count as already
// communed, and turns after it count as new. For example, in the first test the turn at cursor-5
// is left out and the two at cursor+5 and cursor+6 make the "2 lines" the prompt mentions.
constexpr std::int64_t kCommuneCursor = 1713600000;

std::string answer(std::string_view result) {
    return json{{"default", {{"result", result}}}}.dump();
}

// Each test gets its own state home, Claude config folder and project folder. CLAUDE_CONFIG_DIR
// points the binary at the scratch config. ZIB_SESSION_ID is set so the first test can check that
// it does not reach the host's environment.
class EchoCommuneCli : public ::testing::Test {
  protected:
    testsupport::TempHome home;
    testsupport::TempDir config;
    testsupport::TempDir project_parent;
    testsupport::ScopedEnv config_env{"CLAUDE_CONFIG_DIR", config.path().string()};
    testsupport::ScopedEnv session_env{"ZIB_SESSION_ID", "the-selfs-session"};
    testsupport::FakeClaude claude;
    fs::path project = project_parent.path() / "my.project";
    // Set in SetUp but written by each test; the missing-transcript test never writes it.
    fs::path transcript;

    void SetUp() override {
        fs::create_directories(project);
        // The Self's record names its working folder; the psyche has no perch yet, so every
        // delivery lands in a spool.
        write_file(state::zibery::perch_dir("agent") / "info.json",
                   json{{"zib_id", "agent"},
                        {"started", "2026-01-01 00:00:00 PST"},
                        {"mode", "listen"},
                        {"pid", 4294967295u},
                        {"session_id", kCommuneSession},
                        {"state", "live"},
                        {"cwd", project.string()}}
                       .dump());
        // `cursor()` reads this file back, so tests can tell whether a run moved the cursor.
        write_file(state::zibery::last_commune_epoch_path("agent"), std::to_string(kCommuneCursor));
        // The host's last argument is expected to be this file's parent folder.
        transcript = config.path() / "projects" / state::zibery::encode_project_path(project) /
                     (std::string(kCommuneSession) + ".jsonl");
    }

    // Builds `_echo-commune [flags] session self psyche`, so the flags always come before the
    // three positional arguments; the defaults match what SetUp recorded.
    testsupport::RunResult run(std::vector<std::string> flags,
                               std::string session = kCommuneSession, std::string self = "agent",
                               std::string psyche = "agent-psyche") {
        std::vector<std::string> args = {"_echo-commune"};
        args.insert(args.end(), flags.begin(), flags.end());
        args.insert(args.end(), {session, self, psyche});
        return run_zib(args);
    }

    // A failed read gives an empty list, so "no spool" and "an empty spool" look the same to the
    // assertions that expect nothing delivered.
    std::vector<state::spool::SpoolRow> rows(const std::string& id) {
        auto r = state::spool::peek_all(id, state::zibery::zibery_dir());
        return r ? *r : std::vector<state::spool::SpoolRow>{};
    }

    std::string cursor() { return read_file(state::zibery::last_commune_epoch_path("agent")); }

    // Excerpt copies are the `echo-input-` files in the psyche folder. The prompt names one, and
    // every test expects none to be left once a run ends, whether it succeeded or failed.
    std::vector<fs::path> excerpt_copies() {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(state::zibery::psyche_dir()))
            if (e.path().filename().string().starts_with("echo-input-")) out.push_back(e.path());
        return out;
    }
};

TEST_F(EchoCommuneCli, NewTranscriptLinesBecomeABriefInThePsychesSpool) {
    write_file(transcript,
               transcript_turn("user", kCommuneCursor - 5, "old news") + "\n" +
                   transcript_turn("user", kCommuneCursor + 5, "fix the parser") + "\n" +
                   transcript_turn("assistant", kCommuneCursor + 6, "parser fixed") + "\n");
    // Two brief markers come back, the second one empty, and the first holds a CRLF. Exactly one
    // row is expected, and its body shows the CR as `&#13;` and the LF as `<br>`.
    claude.script(
        answer("Here it is.\n<zib:brief>Fixed the parser.\r\nTests pass.</zib:brief>\n"
               "<zib:brief></zib:brief>"));
    const auto r = run({});
    EXPECT_EQ(r.exit_code, 0) << r.err;

    const auto psyche = rows("agent-psyche");
    ASSERT_EQ(psyche.size(), 1u);
    // An empty sender: the brief is filed as the psyche's own event, not as a message from
    // someone.
    EXPECT_EQ(psyche[0].from_id, "");
    EXPECT_TRUE(
        psyche[0].body.starts_with(R"(<EVENT type="echo_commune" from="agent-psyche" timestamp=")"))
        << psyche[0].body;
    EXPECT_TRUE(psyche[0].body.ends_with(
        "note=\"Echo commune brief \xE2\x80\x94 auto-fired\">Fixed the parser.&#13;<br>Tests "
        "pass.</EVENT>"))
        << psyche[0].body;
    EXPECT_TRUE(rows("agent").empty());
    // One line: the psyche's poll hands it on as the brief it is, not as an anonymous message.
    EXPECT_EQ(run_zib({"poll", "--psyche", "agent-psyche", "--once"},
                      {.env = {{"ZIB_UNDER_WRAPPER", "1"}}})
                  .out,
              psyche[0].body + "\n");

    // The host saw the fifteen arguments, the psyche folder, the guard, no Self session id,
    // and a prompt that leads to an excerpt holding only the new lines.
    const auto calls = claude.calls();
    ASSERT_EQ(calls.size(), 1u);
    const auto& call = calls[0];
    // Of the fifteen host arguments, the 13th (index 12) is the psyche folder and the last (index
    // 14) is the transcript folder.
    ASSERT_EQ(call["args"].size(), 15u);
    EXPECT_EQ(call["args"][12], state::zibery::psyche_dir().string());
    EXPECT_EQ(call["args"][14], transcript.parent_path().string());
    EXPECT_EQ(fs::path(call["cwd"].get<std::string>()), state::zibery::psyche_dir());
    EXPECT_EQ(call["env"]["ZIB_ECHO_COMMUNE"], "1");
    EXPECT_TRUE(call["env"]["ZIB_SESSION_ID"].is_null());
    const std::string prompt = call["stdin"];
    EXPECT_NE(prompt.find("<zib:brief>"), std::string::npos);
    EXPECT_NE(prompt.find("echo-input-"), std::string::npos);
    EXPECT_NE(prompt.find("2 lines"), std::string::npos);

    // The excerpt copy is gone and the cursor moved on.
    EXPECT_TRUE(excerpt_copies().empty());
    // The cursor only has to move past its old value; the exact new value is not pinned.
    EXPECT_GT(std::stoll(cursor()), kCommuneCursor);
}

// Two briefs with forwarding turn into two rows in each spool, in the same order and with
// identical bodies. The Self's copies are sent from the psyche id, while the psyche's own rows
// have no sender.
TEST_F(EchoCommuneCli, ForwardingSendsTheSameEnvelopeToTheSelfAfterThePsyche) {
    write_file(transcript, transcript_turn("user", kCommuneCursor + 5, "hi") + "\n");
    claude.script(answer("<zib:brief>one</zib:brief><zib:brief>two</zib:brief>"));
    const auto r = run({"--forward-to-self"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const auto psyche = rows("agent-psyche");
    const auto self = rows("agent");
    ASSERT_EQ(psyche.size(), 2u);
    ASSERT_EQ(self.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(self[i].body, psyche[i].body);
        EXPECT_EQ(self[i].from_id, "agent-psyche");
    }
    EXPECT_TRUE(psyche[0].body.ends_with(">one</EVENT>"));
    EXPECT_TRUE(psyche[1].body.ends_with(">two</EVENT>"));
}

// The only turn comes before the cursor, so a plain run calls no host and files nothing. `--force`
// runs the host anyway, giving one call and one row.
TEST_F(EchoCommuneCli, NothingNewRunsNoHostUnlessForced) {
    write_file(transcript, transcript_turn("user", kCommuneCursor - 5, "already communed") + "\n");
    claude.script(answer("<zib:brief>quiet</zib:brief>"));
    auto r = run({});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(claude.calls().empty());
    EXPECT_TRUE(rows("agent-psyche").empty());

    r = run({"--force"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(claude.calls().size(), 1u);
    EXPECT_EQ(rows("agent-psyche").size(), 1u);
}

// The transcript is never written: even with `--force` the run fails with "missing", calls no
// host, and leaves the cursor and the psyche folder as they were.
TEST_F(EchoCommuneCli, AMissingTranscriptKeepsTheCursorAndRunsNoHost) {
    const auto r = run({"--force"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("missing"), std::string::npos) << r.err;
    EXPECT_TRUE(claude.calls().empty());
    EXPECT_EQ(cursor(), std::to_string(kCommuneCursor));
    EXPECT_TRUE(excerpt_copies().empty());
}

TEST_F(EchoCommuneCli, HostFailuresSendNothingAndLeaveNoExcerpt) {
    struct Row {
        std::string name;
        std::string script;
        std::vector<std::pair<std::string, std::optional<std::string>>> env;
    };
    const std::vector<Row> rows_ = {
        {"error exit", R"({"default":{"result":"<zib:brief>x</zib:brief>","exit":1}})", {}},
        {"is_error", R"({"default":{"result":"<zib:brief>x</zib:brief>","is_error":true}})", {}},
        {"not json", R"({"default":{"plain":"<zib:brief>x</zib:brief>"}})", {}},
        {"no marker", answer("I summarised it but forgot the tags."), {}},
        {"past the limit",
         R"({"default":{"result":"<zib:brief>x</zib:brief>","delay_ms":600000}})",
         {{"ZIB_CLAUDE_TIMEOUT_SECS", "1"}}},
    };
    write_file(transcript, transcript_turn("user", kCommuneCursor + 5, "hi") + "\n");
    for (const auto& row : rows_) {
        claude.script(row.script);
        // Built by hand rather than through `run`, because each row also passes its own
        // environment.
        std::vector<std::string> args = {"_echo-commune", "--force", kCommuneSession, "agent",
                                         "agent-psyche"};
        const auto r = run_zib(args, {.env = row.env});
        EXPECT_EQ(r.exit_code, 1) << row.name << ": " << r.err;
        EXPECT_TRUE(rows("agent-psyche").empty()) << row.name;
        EXPECT_TRUE(excerpt_copies().empty()) << row.name;
    }
    // Absent host program: the run says so and fails.
    const auto r = run_zib({"_echo-commune", "--force", kCommuneSession, "agent", "agent-psyche"},
                           {.env = {{"PATH", "/nonexistent"}}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("could not be started"), std::string::npos) << r.err;
    // A summariser started detached has no standard error anyone reads: the wrapper's log
    // holds what it said.
    const std::string log = read_file(home.zibery() / "agent-psyche" / "wrapper.log");
    for (const char* said :
         {"echo-commune: claude exited with 1", "echo-commune: claude ran past",
          "echo-commune: no brief in the answer", "echo-commune: claude could not be started"})
        EXPECT_NE(log.find(said), std::string::npos) << said << "\n" << log;
}

// The first limit goes past 32 bits and the second past the range of any 64-bit integer. Both runs
// must still answer. Both are forced, since the first one moves the cursor, so two rows are
// expected.
TEST_F(EchoCommuneCli, AnyLargeTimeLimitStillLetsTheRunAnswer) {
    write_file(transcript, transcript_turn("user", kCommuneCursor + 5, "hi") + "\n");
    claude.script(answer("<zib:brief>done</zib:brief>"));
    for (const char* limit : {"9300000000", "99999999999999999999999"}) {
        const auto r =
            run_zib({"_echo-commune", "--force", kCommuneSession, "agent", "agent-psyche"},
                    {.env = {{"ZIB_CLAUDE_TIMEOUT_SECS", limit}}});
        EXPECT_EQ(r.exit_code, 0) << limit << ": " << r.err;
    }
    EXPECT_EQ(rows("agent-psyche").size(), 2u);
}

// Each row spoils one argument. The session ids are a path, an id one hex digit short, and one
// with an underscore in place of a hyphen; the agent ids are one holding `../` and one holding a
// space. Each must be refused before any host call.
TEST_F(EchoCommuneCli, ArgumentsThatCouldReachAPathOrTheHostAreRefused) {
    write_file(transcript, transcript_turn("user", kCommuneCursor + 5, "hi") + "\n");
    claude.script(answer("<zib:brief>x</zib:brief>"));
    struct Row {
        std::string session, self, psyche, refusal;
    };
    for (const auto& row : std::vector<Row>{
             {"../../etc/passwd", "agent", "agent-psyche", "ECHO-COMMUNE-INVALID: session id"},
             {"0f8e2c1a-1111-4222-8333-44445555666", "agent", "agent-psyche", "session id"},
             {"0f8e2c1a_1111-4222-8333-444455556666", "agent", "agent-psyche", "session id"},
             {kCommuneSession, "../agent", "agent-psyche",
              "ECHO-COMMUNE-INVALID: invalid agent_id"},
             {kCommuneSession, "agent", "agent psyche", "ECHO-COMMUNE-INVALID: invalid agent_id"},
         }) {
        const auto r = run({"--force"}, row.session, row.self, row.psyche);
        EXPECT_EQ(r.exit_code, 1) << row.session << " " << row.self << " " << row.psyche;
        EXPECT_NE(r.err.find(row.refusal), std::string::npos) << r.err;
    }
    EXPECT_TRUE(claude.calls().empty());
    // Upper-case hex is a session id too.
    write_file(transcript.parent_path() / "0F8E2C1A-1111-4222-8333-444455556666.jsonl",
               transcript_turn("user", kCommuneCursor + 5, "hi") + "\n");
    // The transcript is looked up under the id exactly as given, so the upper-case name needs its
    // own file.
    EXPECT_EQ(run({"--force"}, "0F8E2C1A-1111-4222-8333-444455556666").exit_code, 0);
}

// The record has no `cwd`, so no project folder and no transcript can be found: the run fails
// without calling the host or filing anything.
TEST_F(EchoCommuneCli, ASelfWithoutARecordedFolderHasNoTranscript) {
    write_file(
        state::zibery::perch_dir("other") / "info.json",
        R"({"zib_id":"other","started":"x","mode":"listen","pid":1,"session_id":"","state":"live"})");
    const auto r = run({"--force"}, kCommuneSession, "other", "other-psyche");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(claude.calls().empty());
    EXPECT_TRUE(rows("other-psyche").empty());
}

}  // namespace
