// The session-start hook road through the built binary: real payloads on standard input, a real
// environment file, real perch records and spools.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/path_text.hpp"
#include "hooks/resume.hpp"
#include "platform/this_process.hpp"
#include "state/perch_record.hpp"
#include "state/spool.hpp"
#include "support/perch_fixture.hpp"
#include "support/platform_skip.hpp"

namespace fs = std::filesystem;
using perchtest::make_perch;
using testsupport::read_file;
using testsupport::run_zib;
using testsupport::TempDir;

namespace {

// The session id every perch records before the hook runs; each test checks whether the hook
// replaces it with kNew or leaves it. Both ids have the shape of a Claude session id, which the
// hook checks before it refreshes a record (a path-like id such as "../../x" is refused further
// down).
constexpr char kPrior[] = "11111111-2222-3333-4444-555555555555";
constexpr char kNew[] = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

// The surroundings of one hook run: a temporary home whose zibery() holds the perch records and
// spools, a folder for the environment file and config dir, and a project folder used as the
// working directory. Most tests build a fresh Road, so no file carries over from one case to the
// next.
struct Road {
    testsupport::TempHome home;
    TempDir dir;
    TempDir project;
    // The file is not created here: the hook creates it or appends to it, and tests read it
    // afterwards.
    fs::path env_file() const { return dir.path() / "env"; }

    // Runs the built binary's plugin-session-start with `payload` on standard input and the
    // project folder as working directory, returning its exit code, standard output and standard
    // error.
    testsupport::RunResult start(
        const std::string& payload,
        std::vector<std::pair<std::string, std::optional<std::string>>> extra = {}) const {
        // The defaults point the hook at this Road's environment file and config dir. The three
        // names given nullopt, rather than an empty string (which later tests use to set a
        // marker), keep the runner's own values of them away from the hook. A set ZIB_SKIP_RESUME
        // silences the output, and a set team name blocks re-orientation.
        std::vector<std::pair<std::string, std::optional<std::string>>> env = {
            {"CLAUDE_ENV_FILE", env_file().string()},
            {"CLAUDE_CONFIG_DIR", (dir.path() / "cfg").string()},
            {"ZIB_SESSION_ID", std::nullopt},
            {"ZIB_SKIP_RESUME", std::nullopt},
            {"CLAUDE_CODE_TEAM_NAME", std::nullopt},
        };
        // An extra entry replaces the default of the same name: a child sees one value.
        for (auto& e : extra) {
            // Linear search by name. For example, extra {{"ZIB_SESSION_ID", kPrior}} overwrites
            // the nullopt default in place, so the child sees kPrior. A name with no default, such
            // as KVR_HOME, is appended instead.
            const auto same = std::find_if(env.begin(), env.end(),
                                           [&](const auto& d) { return d.first == e.first; });
            if (same != env.end())
                *same = std::move(e);
            else
                env.push_back(std::move(e));
        }
        return run_zib({"plugin-session-start"},
                       {.stdin_text = payload, .env = env, .cwd = project.path()});
    }
    // Reads the session id stored in zibery()/<id>/info.json; comparing it with kPrior or kNew
    // shows whether the hook patched the record.
    std::string session_of(const std::string& id) const {
        return state::perch_record::read_info(home.zibery() / id / "info.json")->session_id;
    }
    // Bodies of the messages waiting in the spool of `id`, in the order peek_all returns them.
    // Tests pass "<id>-psyche" to see whether the hook spooled a kick there.
    std::vector<std::string> spooled_bodies(const std::string& id) const {
        std::vector<std::string> bodies;
        // No spool.db means nothing was ever spooled, so the result is empty without peek_all
        // being called.
        if (!fs::exists(home.zibery() / id / "spool.db")) return bodies;
        const auto rows = state::spool::peek_all(id, home.zibery());
        // A failed peek fails the test but still yields an empty list through value_or, so the
        // caller's own checks run.
        EXPECT_TRUE(rows);
        for (const auto& row : rows.value_or(std::vector<state::spool::SpoolRow>{}))
            bodies.push_back(row.body);
        return bodies;
    }
};

// The hook writes its context as one JSON line; this returns hookSpecificOutput.additionalContext.
// Input that is not JSON makes parse throw, so callers first assert that the output is a single
// line.
std::string context_of(const std::string& line) {
    return nlohmann::json::parse(line)["hookSpecificOutput"]["additionalContext"];
}

}  // namespace

TEST(SessionStartRoad, ClearOfALiveSelfReorientsRefreshesAndKicksThePsyche) {
    Road road;
    // A perch whose parent_pid is this process and whose pid is the test process counts as
    // attached to the session the hook runs in. The auto-pick test below shows that parent_pid 1
    // does not count.
    const auto claude = testsupport::claude_pid_of_children();
    make_perch({.id = "selfa",
                .state = "live",
                .session = kPrior,
                .pid = std::to_string(platform::this_process::pid()),
                .parent_pid = claude});
    const auto r = road.start(std::string(R"({"session_id":")") + kNew + R"(","source":"clear"})");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Standard output is exactly one hook-output line: the re-orientation, no resume blocks.
    ASSERT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
    const std::string ctx = context_of(r.out);
    EXPECT_TRUE(ctx.starts_with("<vantage-reorientation id=\"selfa\" live=\"true\">")) << ctx;
    EXPECT_EQ(road.session_of("selfa"), kNew);
    // Exactly one kick is expected. It names the prior session, forward_to_self=true and the
    // payload's source.
    EXPECT_EQ(road.spooled_bodies("selfa-psyche"),
              (std::vector<std::string>{std::string("FIRE_ECHO_COMMUNE_NOW prior_session=") +
                                        kPrior + " forward_to_self=true source=clear"}));
    const std::string env = read_file(road.env_file());
    // The new id is written quoted, on a line of its own ending in a line feed.
    EXPECT_NE(env.find(std::string("export ZIB_SESSION_ID=\"") + kNew + "\"\n"), std::string::npos);
    EXPECT_NE(env.find("export ZIB=\""), std::string::npos);
}

TEST(SessionStartRoad, ReorientationLooksUpWithoutWritingTheStaleSessionBack) {
    Road road;
    const auto claude = testsupport::claude_pid_of_children();
    make_perch({.id = "selfb",
                .state = "live",
                .session = kPrior,
                .pid = std::to_string(platform::this_process::pid()),
                .parent_pid = claude});
    // The hook still carries the earlier session's id in its own environment.
    const auto r = road.start(std::string(R"({"session_id":")") + kNew + R"(","source":"compact"})",
                              {{"ZIB_SESSION_ID", kPrior}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(context_of(r.out).find("id=\"selfb\""), std::string::npos);
    // The stale kPrior in the hook's environment is not used to find or rewrite the record: the
    // live perch is found through its parent, and the record gets the payload's id.
    EXPECT_EQ(road.session_of("selfb"), kNew);
    ASSERT_EQ(road.spooled_bodies("selfb-psyche").size(), 1u);
    EXPECT_TRUE(road.spooled_bodies("selfb-psyche")[0].ends_with("source=compact"));
}

// A key that appears twice is void, and only the steps that read it are skipped. In the first case
// the payload carries "cwd" twice and "source" once, so re-orientation still happens. In the
// second case "source" is doubled, and that step is skipped.
TEST(SessionStartRoad, ARepeatedKeyVoidsOnlyTheStepsThatReadIt) {
    struct Case {
        std::string extra;
        bool reoriented;
    };
    for (const Case& c :
         {Case{R"(,"cwd":"/a","cwd":"/b")", true}, Case{R"(,"source":"clear")", false}}) {
        Road road;
        make_perch({.id = "selfr",
                    .state = "live",
                    .session = kPrior,
                    .pid = std::to_string(platform::this_process::pid()),
                    .parent_pid = testsupport::claude_pid_of_children()});
        // For example, the second case builds
        // {"session_id":"…","source":"clear","source":"clear"}.
        const auto r = road.start(std::string(R"({"session_id":")") + kNew +
                                  R"(","source":"clear")" + c.extra + "}");
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out.find("<vantage-reorientation") != std::string::npos, c.reoriented)
            << c.extra << r.out;
        // The steps that read only the session id go on either way.
        EXPECT_EQ(road.session_of("selfr"), kNew) << c.extra;
        EXPECT_NE(read_file(road.env_file()).find(std::string("ZIB_SESSION_ID=\"") + kNew),
                  std::string::npos)
            << c.extra;
    }
}

TEST(SessionStartRoad, AnInheritedSessionIdReorientsNothing) {
    // A `claude` started from selfc's shell carries selfc's id in its environment; after its own
    // /clear it is no session of selfc's.
    Road road;
    // The parent is process 1, not this session's Claude, so a ZIB_SESSION_ID equal to the perch's
    // session is not enough to claim it. The record keeps kPrior and no kick is spooled.
    make_perch(
        {.id = "selfc", .state = "live", .session = kPrior, .pid = "\"BUSY\"", .parent_pid = 1});
    const auto r = road.start(std::string(R"({"session_id":")") + kNew + R"(","source":"clear"})",
                              {{"ZIB_SESSION_ID", kPrior}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.find("selfc"), std::string::npos) << r.out;
    EXPECT_EQ(road.session_of("selfc"), kPrior);
    EXPECT_TRUE(road.spooled_bodies("selfc-psyche").empty());
}

TEST(SessionStartRoad, ClearOfAListenerReorientsWithoutKick) {
    Road road;
    // No state is given, so the perch is not live. It is re-oriented with live="false", and no
    // kick is sent, unlike for the live Self above.
    make_perch({.id = "lis",
                .session = kPrior,
                .pid = std::to_string(platform::this_process::pid()),
                .parent_pid = testsupport::claude_pid_of_children()});
    const auto r = road.start(std::string(R"({"session_id":")") + kNew + R"(","source":"clear"})");
    EXPECT_NE(context_of(r.out).find("<vantage-reorientation id=\"lis\" live=\"false\">"),
              std::string::npos);
    EXPECT_TRUE(road.spooled_bodies("lis-psyche").empty());
}

// Each case blocks re-orientation in its own way: a source other than clear or compact, "Clear"
// with a capital (the match is case-sensitive), an agent_type in the payload, a team name set even
// to empty, or a payload that is empty or not JSON. Each falls back to the plain active-perch
// block of the attached perch.
TEST(SessionStartRoad, NoReorientationFallsThroughToPlainResumeBlocks) {
    struct Case {
        const char* name;
        std::string payload;
        std::vector<std::pair<std::string, std::optional<std::string>>> env;
    };
    const std::string sid = std::string(R"("session_id":")") + kNew + "\"";
    const std::vector<Case> cases = {
        {"startup", "{" + sid + R"(,"source":"startup"})", {}},
        {"resume", "{" + sid + R"(,"source":"resume"})", {}},
        {"Clear", "{" + sid + R"(,"source":"Clear"})", {}},
        {"agent", "{" + sid + R"(,"source":"clear","agent_type":"psyche"})", {}},
        {"team", "{" + sid + R"(,"source":"clear"})", {{"CLAUDE_CODE_TEAM_NAME", ""}}},
        {"empty", "", {}},
        {"not json", "not json", {}},
    };
    for (const auto& c : cases) {
        Road road;
        make_perch({.id = "lis",
                    .session = kPrior,
                    .pid = std::to_string(platform::this_process::pid()),
                    .parent_pid = testsupport::claude_pid_of_children()});
        const auto r = road.start(c.payload, c.env);
        EXPECT_EQ(r.exit_code, 0) << c.name;
        EXPECT_TRUE(r.out.starts_with("<zib-active-perch id=\"lis\" live=\"false\">\n"))
            << c.name << ": " << r.out;
        EXPECT_TRUE(road.spooled_bodies("lis-psyche").empty()) << c.name;
    }
}

// Claude Code shows 10,000 characters of a hook's output and replaces a longer one with a
// preview: however many perches a session owns, what it is told fits, each perch shown whole,
// and one line counts the rest and names the command that lists them.
TEST(SessionStartRoad, ManyPerchesFitWhatTheHostShows) {
    Road road;
    std::vector<std::string> ids;
    // Eight live perches, and agent-0's tracked status file of 20,000 characters alone exceeds the
    // limit. Because at least one block fits and not all do, the cut is exercised.
    for (int i = 0; i < 8; ++i) {
        ids.push_back("agent-" + std::to_string(i));
        make_perch({.id = ids.back(), .state = "live", .pid = "\"BUSY\""});
    }
    testsupport::write_file(road.home.home() / "psyches" / "tracked" / "agent-0.md",
                            "## Status\n" + std::string(20000, 'x') + "\n");
    const auto r =
        road.start(std::string(R"({"session_id":")") + kNew + R"(","source":"startup"})");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_LE(r.out.size(), 10000u);
    std::size_t shown = 0;
    for (const auto& id : ids) {
        const auto block = r.out.find(hooks::resume::active_perch_block(id, true));
        // A perch is either shown whole or not named at all; a cut-off half block would leave its
        // id in the output without the full block.
        if (block == std::string::npos) {
            EXPECT_EQ(r.out.find("id=\"" + id + "\""), std::string::npos) << id << " is cut";
            continue;
        }
        ++shown;
        // The orphan warning is searched from the block's start, so it must come after that
        // perch's block.
        EXPECT_NE(r.out.find(hooks::resume::orphan_warning(id), block), std::string::npos) << id;
    }
    EXPECT_GE(shown, 1u);
    ASSERT_LT(shown, ids.size());
    // The last line counts the perches left out. For example, 3 shown of 8 gives "5 more perches",
    // and 7 shown gives "1 more perch".
    EXPECT_TRUE(r.out.ends_with(fmt::format(
        "</zib_orphan_warning>\n[zib] {} more {} of this session did not fit in what the session "
        "start can show; $ZIB list lists them.\n",
        ids.size() - shown, ids.size() - shown == 1 ? "perch" : "perches")))
        << r.out.substr(r.out.size() - std::min<std::size_t>(r.out.size(), 300));
}

TEST(SessionStartRoad, APsychesRunIsLeftAlone) {
    // Every psyche run names its agent; even one that a Self's perch would claim gets no
    // context, no re-orientation or kick, and no record of the Self's patched.
    for (const char* source : {"startup", "resume", "clear", "compact"}) {
        Road road;
        make_perch({.id = "selfp",
                    .state = "live",
                    .session = kPrior,
                    .pid = std::to_string(platform::this_process::pid()),
                    .parent_pid = testsupport::claude_pid_of_children()});
        // The payload's agent_type marks a psyche run; for each of the four sources it must
        // produce no output and change no record.
        const auto r = road.start(std::string(R"({"session_id":")") + kNew + R"(","source":")" +
                                  source + R"(","agent_type":"zib-psyche"})");
        EXPECT_EQ(r.exit_code, 0) << source << ": " << r.err;
        EXPECT_EQ(r.out, "") << source;
        EXPECT_EQ(road.session_of("selfp"), kPrior) << source;
        EXPECT_TRUE(road.spooled_bodies("selfp-psyche").empty()) << source;
    }
}

TEST(SessionStartRoad, EmptyPayloadStillWritesZibLinesOnly) {
    Road road;
    // None of these payloads carries a usable session id. The env file removed before each run
    // ensures that lines from the earlier run are not what is read.
    for (const std::string payload : {"", "{}", R"({"session_id":""})", "not json"}) {
        fs::remove(road.env_file());
        const auto r = road.start(payload);
        EXPECT_EQ(r.exit_code, 0);
        const std::string env = read_file(road.env_file());
        EXPECT_TRUE(env.starts_with("export ZIB=\"")) << env;
        EXPECT_NE(env.find("\nexport LIVE=\""), std::string::npos);
        // Without a session id, no ZIB_SESSION_ID line is written at all, rather than one with an
        // empty value.
        EXPECT_EQ(env.find("ZIB_SESSION_ID"), std::string::npos) << payload;
        EXPECT_EQ(r.out, "");
    }
}

// Folders whose names are not ASCII (a user's profile, a project): the hook finds its
// environment file and the settings file there, and writes them.
TEST(SessionStartRoad, FoldersWithNonAsciiNamesAreFoundAndWritten) {
    Road road;
    // from_utf8 builds the path from UTF-8 bytes, and to_utf8 below turns it back for the
    // environment values. The hook has to go from the variable's text to the same folder.
    const fs::path env_dir = road.dir.path() / base::path_text::from_utf8("Zo\xC3\xAB");
    const fs::path config = road.dir.path() / base::path_text::from_utf8("cfg \xC3\xB1");
    fs::create_directories(env_dir);
    // A settings file already exists in the config dir, so the hook merges LIVE into its "env"
    // object and reports the sync on standard error.
    testsupport::write_file(config / "settings.json", "{}");
    const auto r = road.start(std::string(R"({"session_id":")") + kNew + R"(","source":"startup"})",
                              {{"CLAUDE_ENV_FILE", base::path_text::to_utf8(env_dir / "env")},
                               {"CLAUDE_CONFIG_DIR", base::path_text::to_utf8(config)}});
    EXPECT_EQ(r.exit_code, 0);
    const std::string env = read_file(env_dir / "env");
    EXPECT_TRUE(env.starts_with("export ZIB=\"")) << env;
    EXPECT_NE(env.find("\nexport LIVE=\""), std::string::npos) << env;
    EXPECT_NE(env.find(std::string("ZIB_SESSION_ID=\"") + kNew), std::string::npos) << env;
    EXPECT_NE(r.err.find("[zib] synced settings.json env: ZIB="), std::string::npos) << r.err;
    EXPECT_TRUE(nlohmann::json::parse(read_file(config / "settings.json"))["env"].contains("LIVE"));
}

TEST(SessionStartRoad, LinesStartTheirOwnLineAndAFailedAppendIsSaid) {
    Road road;
    const std::string sid = R"({"session_id":"12345678-1234-1234-1234-123456789012"})";
    // Another plugin's last line without its line feed keeps its value.
    testsupport::write_file(road.env_file(), "export OTHER=\"1\"");
    const auto r = road.start(sid);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string env = read_file(road.env_file());
    EXPECT_TRUE(env.starts_with("export OTHER=\"1\"\nexport ZIB=\"")) << env;
    EXPECT_NE(env.find("\nexport ZIB_SESSION_ID=\"12345678-"), std::string::npos) << env;

    // An environment file that cannot be appended to leaves the session short: it is said.
    fs::remove(road.env_file());
    // A directory at the file's path makes the append fail; the hook still exits 0 and names the
    // path on standard error.
    fs::create_directories(road.env_file());
    const auto failed = road.start(sid);
    EXPECT_EQ(failed.exit_code, 0) << failed.err;
    EXPECT_NE(
        failed.err.find("[zib] environment file " + road.env_file().string() + ": cannot append"),
        std::string::npos)
        << failed.err;
}

TEST(SessionStartRoad, UnsafeSessionIdIsRefusedBeforeAnyFile) {
    Road road;
    make_perch({.id = "lis",
                .session = kPrior,
                .pid = std::to_string(platform::this_process::pid()),
                .parent_pid = testsupport::claude_pid_of_children()});
    // The quote and line feed in this id would add an export EVIL line to the env file. The id is
    // refused before the env file or the perch record is touched.
    const auto r = road.start(R"({"session_id":"x\"\nexport EVIL=1","source":"startup"})");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(read_file(road.env_file()).find("EVIL"), std::string::npos);
    EXPECT_NE(r.err.find("[zib] ZIB_SESSION_ID: session_id holds a control character"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(road.session_of("lis"), kPrior);

    // A path-like id with no control character passes the first check but fails the shape check.
    // The record still holds kPrior.
    const auto shape = road.start(R"({"session_id":"../../x","source":"startup"})");
    EXPECT_NE(shape.err.find("[zib] session-id refresh: session_id is not a Claude session id"),
              std::string::npos);
    EXPECT_EQ(road.session_of("lis"), kPrior);
}

TEST(SessionStartRoad, InternalTroubleIsOneLineAndExitZero) {
    Road road;
    const fs::path not_a_folder = road.dir.path() / "file";
    testsupport::write_file(not_a_folder, "");
    // KVR_HOME pointing at a regular file leaves the state home unusable. The hook prints nothing
    // on standard output, reports on standard error and exits 0.
    const auto r = road.start(std::string(R"({"session_id":")") + kNew + R"(","source":"clear"})",
                              {{"KVR_HOME", not_a_folder.string()}});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("[zib] ")) << r.err;
    // The steps that need no state home still ran.
    EXPECT_NE(read_file(road.env_file()).find(kNew), std::string::npos);

    // session-resume follows the same rule: exit 0, with the trouble reported under its own
    // prefix.
    const auto resume = run_zib({"session-resume"}, {.env = {{"KVR_HOME", not_a_folder.string()}}});
    EXPECT_EQ(resume.exit_code, 0);
    EXPECT_TRUE(resume.err.starts_with("[zib] session-resume: ")) << resume.err;
}

TEST(SessionStartRoad, TrampolineMovesTheSessionToTheNewerInstalledBuild) {
    Road road;
    // Two installed copies, each under kvr/<version>/bin, with its own hooks.json tagged with its
    // version. Running the older one, 1.10.12, must hand the session to 1.10.13.
    const fs::path plugin = road.dir.path() / "kvr";
    const auto exe = [&](const char* version) {
        return plugin / version / "bin" / testsupport::program_file("zib");
    };
    for (const char* v : {"1.10.12", "1.10.13"}) {
        fs::create_directories(exe(v).parent_path());
        fs::copy_file(testsupport::zib_binary(), exe(v));
        testsupport::write_file(plugin / v / "hooks" / "hooks.json",
                                std::string("{\"v\":\"") + v + "\"}");
    }
    testsupport::write_file(road.dir.path() / "cfg" / "settings.json", R"({"env":{"A":"1"}})");
    const auto r =
        testsupport::run({exe("1.10.12").string(), "plugin-session-start"},
                         {.stdin_text = R"({"source":"startup"})",
                          .env = {{"CLAUDE_ENV_FILE", road.env_file().string()},
                                  {"CLAUDE_CONFIG_DIR", (road.dir.path() / "cfg").string()}}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The env file and settings name the newer binary with forward slashes on every system. The
    // env file holds exactly the ZIB and LIVE lines.
    const std::string newer = base::path_text::to_forward_slash(exe("1.10.13"));
    EXPECT_EQ(read_file(road.env_file()),
              "export ZIB=\"" + newer + "\"\nexport LIVE=\"" + newer + " live\"\n");
    // The older copy's hooks.json is overwritten with the newer one's content.
    EXPECT_EQ(read_file(plugin / "1.10.12" / "hooks" / "hooks.json"), "{\"v\":\"1.10.13\"}");
#ifdef _WIN32
    // Windows keeps the file of a running program: the session moves on all the same.
    const std::string backfill =
        "[zib] version trampoline: backfill binary failed: Permission denied\n";
#else
    // Outside Windows the binary is backfilled without complaint, so no line is expected.
    const std::string backfill;
#endif
    EXPECT_EQ(r.err, "[zib] version trampoline: upgrading from 1.10.12 to 1.10.13\n" + backfill +
                         "[zib] synced settings.json env: ZIB=" + newer + " LIVE=" + newer +
                         " live\n");
    // ordered_json keeps key order, so the check shows that the existing "A" stays first and ZIB
    // and LIVE are appended after it.
    const auto settings =
        nlohmann::ordered_json::parse(read_file(road.dir.path() / "cfg" / "settings.json"));
    EXPECT_EQ(settings["env"].dump(),
              "{\"A\":\"1\",\"ZIB\":\"" + newer + "\",\"LIVE\":\"" + newer + " live\"}");
    // The running file, replaced whole where the system allows it, still runs.
    EXPECT_EQ(testsupport::run({exe("1.10.12").string(), "--version"}).exit_code, 0);
}

// The auto-pick context appears only on a startup with no perch attached to this session. An
// attached perch gets its plain block, and any of the three markers, set even to empty, silences
// the hook.
TEST(SessionStartRoad, AutoPickOnlyForAFreshStartWithoutAPerchOfThisSession) {
    const std::string startup =
        std::string(R"({"session_id":")") + kNew + R"(","source":"startup"})";
    {
        Road road;
        // Perches of other sessions and offline ones do not count as attached.
        make_perch({.id = "theirs",
                    .pid = std::to_string(platform::this_process::pid()),
                    .parent_pid = 1});
        const auto r = road.start(startup);
        ASSERT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
        const std::string ctx = context_of(r.out);
        EXPECT_TRUE(ctx.starts_with("<kvr-live-auto-pick>\n{\"kind\":")) << ctx;
        EXPECT_TRUE(ctx.ends_with("}\n</kvr-live-auto-pick>")) << ctx;
    }
    {
        // An attached perch: its plain block alone, never a hook-output line before it.
        Road road;
        make_perch({.id = "lis",
                    .pid = std::to_string(platform::this_process::pid()),
                    .parent_pid = testsupport::claude_pid_of_children()});
        const auto r = road.start(startup);
        EXPECT_TRUE(r.out.starts_with("<zib-active-perch id=\"lis\"")) << r.out;
    }
    // Each marker is passed as an empty string; the child sees it set, and standard output stays
    // empty.
    for (const char* marker : {"ZIB_SKIP_RESUME", "ZIB_HANDOFF_CHILD", "ZIB_ECHO_COMMUNE"}) {
        Road road;
        const auto r = road.start(startup, {{marker, ""}});
        EXPECT_EQ(r.out, "") << marker;
        EXPECT_EQ(r.exit_code, 0);
    }
}
