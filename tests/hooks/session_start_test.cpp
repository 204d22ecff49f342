// The session-start road's pieces: payload reading, environment lines, the version trampoline
// over real plugin folders, and the settings synchronisation over real settings files.
#include "hooks/session_start.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/path_text.hpp"
#include "hooks/output.hpp"
#include "state/zibery.hpp"
#include "support/platform_skip.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace hooks::session_start;
using hooks::output::session_start_output_line;
using testsupport::read_file;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// Where Claude Code finds the home on this platform.
#ifdef _WIN32
constexpr const char* kHomeVariable = "USERPROFILE";
#else
// On POSIX the home is taken from HOME; SyncHome sets whichever variable applies here so settings
// are sought under the temporary folder.
constexpr const char* kHomeVariable = "HOME";
#endif

// Masking with perms::mask drops the unknown flag, so the result compares equal to a plain
// fs::perms(0600) or fs::perms(0750).
fs::perms mode_of(const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; }

// A plugin folder with version folders; `bin` puts the executable under bin/.
struct PluginDir {
    // The plugin folder: each version is a subfolder named by its version text.
    TempDir dir;
    // Chooses the layout for every version of this plugin: true puts the executable at
    // <version>/bin/zib, false at <version>/zib.
    bool bin = true;
    // A version text holding a slash, such as "a\\b/1.0.0", yields nested folders, which the POSIX
    // backslash test relies on.
    fs::path exe_in(const std::string& version) const {
        return bin ? dir.path() / version / "bin" / "zib" : dir.path() / version / "zib";
    }
    // Each executable's content is "exe " plus its version text, so a test can read a file and
    // tell which version's copy lies there; with_exe false leaves a version folder with nothing to
    // run, and orphaned adds the .orphaned_at marker that rules the version out.
    void add(const std::string& version, bool with_exe = true, bool orphaned = false) {
        fs::create_directories(dir.path() / version);
        if (with_exe) write_file(exe_in(version), "exe " + version);
        if (orphaned) write_file(dir.path() / version / ".orphaned_at", "1");
    }
};

// Runs the trampoline on the given executable path and returns what it wrote to standard error,
// where it reports an upgrade or a failed backfill; silence means it chose nothing.
std::string trampoline_err(const fs::path& exe) {
    testing::internal::CaptureStderr();
    version_trampoline(exe);
    return testing::internal::GetCapturedStderr();
}

}  // namespace

// The third argument picks the rule: true requires the Claude id shape, false accepts any text
// without a control character. Only refusals of a present, non-empty id are logged, each with the
// caller's tag "t", so the empty id logs nothing and the two messages come from the second and
// third calls in that order.
TEST(SessionStartPayload, SessionIdWithControlCharacterOrWrongShapeIsRefused) {
    const std::string good = "12345678-1234-1234-1234-123456789012";
    testing::internal::CaptureStderr();
    EXPECT_EQ(payload_session_id(R"({"session_id":")" + good + "\"}", "t", true), good);
    EXPECT_EQ(payload_session_id(R"({"session_id":"a\nexport X=1"})", "t", false), std::nullopt);
    EXPECT_EQ(payload_session_id(R"({"session_id":"../../etc"})", "t", true), std::nullopt);
    EXPECT_EQ(payload_session_id(R"({"session_id":"plain"})", "t", false), "plain");
    EXPECT_EQ(payload_session_id(R"({"session_id":""})", "t", false), std::nullopt);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "[zib] t: session_id holds a control character, skipped\n"
              "[zib] t: session_id is not a Claude session id, skipped\n");
}

// Each value, holding quotes, dollar signs, backquotes or backslashes, is written by env_line,
// sourced by /bin/sh and printed back; equality shows the escaping survives the shell's
// double-quote rules with no expansion.
TEST(SessionStartEnv, LinesAreEscapedAndTheShellReadsBackEveryValue) {
    ZIB_SKIP_ON_WINDOWS("Windows has no POSIX shell to read the env file back with");
    TempDir dir;
    const fs::path file = dir.path() / "env";
    const std::vector<std::string> values = {
        "12345678-1234-1234-1234-123456789012",
        "a\"b",
        "$HOME",
        "`id`",
        "back\\slash",
        "mixed \"$`\\",
    };
    for (const auto& v : values) {
        write_file(file, env_line("ZIB_SESSION_ID", v));
        // In sh -c the word after the script becomes $0 and the file path $1, which the script
        // sources.
        const auto got = testsupport::run(
            {"/bin/sh", "-c", ". \"$1\" && printf %s \"$ZIB_SESSION_ID\"", "sh", file.string()});
        EXPECT_EQ(got.out, v);
    }
    // Spaces, a colon and slashes need no escape inside double quotes, so the value is only
    // wrapped.
    EXPECT_EQ(env_line("ZIB", "C:/a b/zib"), "export ZIB=\"C:/a b/zib\"\n");
}

// Only Windows separates folders with a backslash: elsewhere it is a character of the name, and
// the ZIB value names the very file.
TEST(SessionStartEnv, ZibValueTurnsBackslashesIntoSlashesOnWindowsOnly) {
#ifdef _WIN32
    // Both separators give the same forward-slash text on Windows.
    EXPECT_EQ(zib_value_for(fs::path(L"C:\\Users\\me\\zib.exe")), "C:/Users/me/zib.exe");
    EXPECT_EQ(zib_value_for(fs::path(L"C:/Users/me/zib.exe")), "C:/Users/me/zib.exe");
#else
    // On POSIX the path text is kept byte for byte, backslashes included.
    EXPECT_EQ(zib_value_for(fs::path("/opt/a\\b/1.0.0/bin/zib")), "/opt/a\\b/1.0.0/bin/zib");
    EXPECT_EQ(zib_value_for(fs::path("C:\\Users\\me\\zib.exe")), "C:\\Users\\me\\zib.exe");
#endif
}

// Without CLAUDE_ENV_FILE nothing is written and false is returned. With it, the existing KEEP
// line stays first, ZIB and LIVE (ZIB plus " live") are appended with the dollar escaped as \$,
// and of the three session-id writes only the first adds a line: its quote is escaped, the control
// character is refused, and the empty payload has no id.
TEST(SessionStartEnv, WriteEnvVarsAppendsZibAndLiveAndUndoesNothingElse) {
    TempDir dir;
    const fs::path file = dir.path() / "env";
    {
        ScopedEnv unset("CLAUDE_ENV_FILE", std::nullopt);
        EXPECT_FALSE(write_env_vars(fs::path("/opt/p/1.0.0/bin/zib")));
    }
    ScopedEnv env("CLAUDE_ENV_FILE", file.string());
    write_file(file, "export KEEP=\"1\"\n");
    EXPECT_TRUE(write_env_vars(fs::path("/opt/p $x/1.0.0/bin/zib")));
    write_session_id(R"({"session_id":"s\"id"})");
    write_session_id(R"({"session_id":"bad\u0007id"})");
    write_session_id("{}");
    EXPECT_EQ(read_file(file),
              "export KEEP=\"1\"\n"
              "export ZIB=\"/opt/p \\$x/1.0.0/bin/zib\"\n"
              "export LIVE=\"/opt/p \\$x/1.0.0/bin/zib live\"\n"
              "export ZIB_SESSION_ID=\"s\\\"id\"\n");
    // The settings sync reads the value the shell would see.
    EXPECT_EQ(parse_zib_from_env_file(read_file(file)), "/opt/p $x/1.0.0/bin/zib");
}

// The last complete ZIB line wins. ZIB_SESSION_ID is not a ZIB line, a CRLF line still counts, an
// unclosed quote is ignored so the earlier value stands, an unquoted value is not read, and an
// empty quoted value is an empty string rather than nothing.
TEST(SessionStartEnv, ParseZibTakesTheLastClosedZibLine) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"export ZIB=\"/old\"\nexport LIVE=\"/old live\"\nexport ZIB=\"/new\"\n", "/new"},
        {"export ZIB_SESSION_ID=\"x\"\n", std::nullopt},
        {"export ZIB=\"/a\"\r\nexport ZIB=\"/unclosed\n", "/a"},
        {"export ZIB=/bare\n", std::nullopt},
        {"", std::nullopt},
        {"export ZIB=\"\"\n", ""},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(parse_zib_from_env_file(text), want) << text;
}

// Exactly three dot-separated decimal parts, each within 32 bits: leading zeros are dropped,
// 4294967295 (2^32 − 1) is the largest part and one more gives nothing; a missing or extra part, a
// prefix, an empty part or a sign refuses the text.
TEST(SessionStartTrampoline, ParseVersion) {
    const std::vector<std::pair<std::string, std::optional<Version>>> cases = {
        {"1.10.12", Version{1, 10, 12}},
        {"01.2.3", Version{1, 2, 3}},
        {"4294967295.0.0", Version{4294967295u, 0, 0}},
        {"4294967296.0.0", std::nullopt},
        {"1.2", std::nullopt},
        {"1.2.3.4", std::nullopt},
        {"v1.2.3", std::nullopt},
        {"1..3", std::nullopt},
        {"1.2.", std::nullopt},
        {"1.-2.3", std::nullopt},
        {"", std::nullopt},
        {"bin", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(parse_version(text), want) << text;
    // Versions compare by number, part by part: minor 9 is below 10, where comparing the text
    // would put "1.9.99" after "1.10.12".
    EXPECT_LT(*parse_version("1.9.99"), *parse_version("1.10.12"));
}

// Run for both layouts. From 1.10.12 the choice passes over 1.9.99 (older), 01.10.12 (the same
// version), 1.10.20 (no executable), 1.11.0 (marked orphaned) and 2.0 (not a version), leaving
// 1.10.13.
TEST(SessionStartTrampoline, PicksTheGreatestUsableVersionAndRewritesTheEnvFile) {
    for (const bool bin : {true, false}) {
        PluginDir plugin;
        plugin.bin = bin;
        plugin.add("1.10.12");
        plugin.add("1.9.99");
        plugin.add("01.10.12");
        plugin.add("1.10.13");             // the one to choose
        plugin.add("1.10.20", false);      // no executable
        plugin.add("1.11.0", true, true);  // marked for removal
        plugin.add("2.0");                 // not a version
        TempDir env_dir;
        const fs::path env_file = env_dir.path() / "env";
        // A CRLF file whose last line lacks a line feed; the rewrite replaces ZIB and LIVE in
        // place, keeps the other lines in order, and ends every line with a bare line feed.
        write_file(env_file,
                   "export ZIB=\"/old\"\r\nexport LIVE=\"/old live\"\r\n"
                   "export ZIB_SESSION_ID=\"abc\"\r\nexport OTHER=\"1\"");
        ScopedEnv env("CLAUDE_ENV_FILE", env_file.string());

        const std::string err = trampoline_err(plugin.exe_in("1.10.12"));
        EXPECT_EQ(err, "[zib] version trampoline: upgrading from 1.10.12 to 1.10.13\n");
        // The env file names the chosen executable in forward-slash form.
        const std::string z = base::path_text::to_forward_slash(plugin.exe_in("1.10.13"));
        EXPECT_EQ(read_file(env_file), "export ZIB=\"" + z + "\"\nexport LIVE=\"" + z +
                                           " live\"\nexport ZIB_SESSION_ID=\"abc\"\n"
                                           "export OTHER=\"1\"\n");
        // The newer executable now also lies where this session loaded its hooks from.
        EXPECT_EQ(read_file(plugin.exe_in("1.10.12")), "exe 1.10.13");
    }
}

// Backfill copies the newer executable over the current one but keeps the current file's mode,
// 0750 rather than the newer 0755, and copies the newer version's hooks/hooks.json into the
// current version folder. With CLAUDE_ENV_FILE unset there is no env file to rewrite, yet the
// upgrade still runs.
TEST(SessionStartTrampoline, BackfillKeepsModesAndCopiesHooksJson) {
    PluginDir plugin;
    plugin.add("1.10.12");
    plugin.add("1.10.13");
    fs::permissions(plugin.exe_in("1.10.12"), fs::perms(0750));
    fs::permissions(plugin.exe_in("1.10.13"), fs::perms(0755));
    write_file(plugin.dir.path() / "1.10.13" / "hooks" / "hooks.json", R"({"hooks":{}})");
    ScopedEnv env("CLAUDE_ENV_FILE", std::nullopt);

    EXPECT_EQ(trampoline_err(plugin.exe_in("1.10.12")),
              "[zib] version trampoline: upgrading from 1.10.12 to 1.10.13\n");
#ifndef _WIN32
    // Windows files carry no such modes.
    EXPECT_EQ(mode_of(plugin.exe_in("1.10.12")), fs::perms(0750));
#endif
    EXPECT_EQ(read_file(plugin.dir.path() / "1.10.12" / "hooks" / "hooks.json"), R"({"hooks":{}})");
    // No temporary is left beside the copies.
    for (const auto& e : fs::directory_iterator(plugin.dir.path() / "1.10.12" / "bin"))
        EXPECT_EQ(e.path().filename(), "zib");
}

// The binary backfill fails because the executable's path is a folder; the failure is reported on
// standard error and the hooks file is copied regardless, so one failed step does not stop the
// other.
TEST(SessionStartTrampoline, FailedBinaryBackfillStillCopiesHooks) {
    PluginDir plugin;
    plugin.add("1.10.12");
    plugin.add("1.10.13");
    write_file(plugin.dir.path() / "1.10.13" / "hooks" / "hooks.json", "{}");
    // A folder where the executable should be cannot be replaced by a file.
    fs::remove(plugin.exe_in("1.10.12"));
    // The child entry makes the folder non-empty.
    fs::create_directories(plugin.exe_in("1.10.12") / "x");
    ScopedEnv env("CLAUDE_ENV_FILE", std::nullopt);
    const std::string err = trampoline_err(plugin.exe_in("1.10.12"));
    EXPECT_NE(err.find("[zib] version trampoline: backfill binary failed: "), std::string::npos)
        << err;
    EXPECT_EQ(read_file(plugin.dir.path() / "1.10.12" / "hooks" / "hooks.json"), "{}");
}

// From 1.10.12 the only greater version, 1.10.13, is marked orphaned, and 1.10.11 is older, so
// nothing is chosen. An executable under "build" (not a version), a bare relative name and one at
// the root have no version folder above them. In every case standard error stays empty and the env
// file keeps even its CRLF.
TEST(SessionStartTrampoline, DoesNothingOutsideAVersionFolderOrWithoutNewerVersion) {
    PluginDir plugin;
    plugin.add("1.10.12");
    plugin.add("1.10.11");
    plugin.add("1.10.13", true, true);
    TempDir env_dir;
    const fs::path env_file = env_dir.path() / "env";
    write_file(env_file, "export ZIB=\"/old\"\r\n");
    ScopedEnv env("CLAUDE_ENV_FILE", env_file.string());
    EXPECT_EQ(trampoline_err(plugin.exe_in("1.10.12")), "");
    EXPECT_EQ(trampoline_err(plugin.dir.path() / "build" / "zib"), "");
    EXPECT_EQ(trampoline_err(fs::path("zib")), "");
    EXPECT_EQ(trampoline_err(fs::path("/zib")), "");
    EXPECT_EQ(read_file(env_file), "export ZIB=\"/old\"\r\n");
}

// A backslash in a folder name is no separator on POSIX: the executable under "a\b" is found
// where it is, and a folder named "\1.2.7" is no version folder, so nothing is copied over a
// real "1.2.7" beside it.
#ifndef _WIN32  // a Windows file name cannot hold a backslash
TEST(SessionStartTrampoline, BackslashesInFolderNamesAreNoSeparatorsOnPosix) {
    // The env file is shared by both plugins below and rewritten before each part.
    TempDir env_dir;
    const fs::path env_file = env_dir.path() / "env";
    ScopedEnv env("CLAUDE_ENV_FILE", env_file.string());

    PluginDir under;
    // These versions live under a folder whose name holds a literal backslash.
    under.add("a\\b/1.0.0");
    under.add("a\\b/1.0.1");
    under.add("a/b/1.0.2");  // where a backslash taken for a slash would lead
    write_file(env_file, "export ZIB=\"/old\"\nexport LIVE=\"/old live\"\n");
    EXPECT_EQ(trampoline_err(under.exe_in("a\\b/1.0.0")),
              "[zib] version trampoline: upgrading from 1.0.0 to 1.0.1\n");
    // The expected ZIB value is the native path text, backslash kept, not a forward-slash rewrite.
    const std::string z = under.exe_in("a\\b/1.0.1").string();
    EXPECT_EQ(read_file(env_file), env_line("ZIB", z) + env_line("LIVE", z + " live"));
    // The backfill copied 1.0.1 over 1.0.0, while the newer 1.0.2 under the slash path was never
    // considered and keeps its own content.
    EXPECT_EQ(read_file(under.exe_in("a\\b/1.0.0")), "exe a\\b/1.0.1");
    EXPECT_EQ(read_file(under.exe_in("a/b/1.0.2")), "exe a/b/1.0.2");

    PluginDir beside;
    // A folder whose name begins with a backslash does not parse as a version, so an executable
    // inside it gets no upgrade even with 1.2.7 and 1.2.9 beside it; the env file and both
    // executables stay untouched.
    beside.add("\\1.2.7");
    beside.add("1.2.7");
    beside.add("1.2.9");
    write_file(env_file, "export OTHER=\"1\"\n");
    EXPECT_EQ(trampoline_err(beside.exe_in("\\1.2.7")), "");
    EXPECT_EQ(read_file(env_file), "export OTHER=\"1\"\n");
    EXPECT_EQ(read_file(beside.exe_in("\\1.2.7")), "exe \\1.2.7");
    EXPECT_EQ(read_file(beside.exe_in("1.2.7")), "exe 1.2.7");
}
#endif

// The env file is a link to an empty file with mode 0600. The rewrite goes through the link to the
// real file: the link survives, the target keeps its mode, and the empty content becomes a single
// line feed.
TEST(SessionStartTrampoline, EmptyEnvFileBecomesOneLineFeedAndALinkedFileStaysLinked) {
    ZIB_SKIP_ON_WINDOWS(testsupport::kNoSymlinksUnderWine);
    PluginDir plugin;
    plugin.add("1.10.12");
    plugin.add("1.10.13");
    TempDir env_dir;
    const fs::path real = env_dir.path() / "real-env";
    const fs::path link = env_dir.path() / "env";
    write_file(real, "");
    fs::permissions(real, fs::perms(0600));
    fs::create_symlink(real, link);
    ScopedEnv env("CLAUDE_ENV_FILE", link.string());
    trampoline_err(plugin.exe_in("1.10.12"));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_file(real), "\n");
    EXPECT_EQ(mode_of(real), fs::perms(0600));
}

// The edit the sync runs on the file: both variables set, every other key and its order kept,
// the two-blank pretty form; a file already right, or not an object, stays as it is.
// A home folder as the settings sync finds it: Claude Code's home (no CLAUDE_CONFIG_DIR), with
// an environment file holding `env_lines`.
struct SyncHome {
    // Writes the env file whose ZIB line the sync takes its value from.
    explicit SyncHome(const std::string& env_lines) { write_file(dir.path() / "env", env_lines); }
    // With CLAUDE_CONFIG_DIR unset, the settings file sought is <home>/.claude/settings.json.
    fs::path settings() const { return dir.path() / ".claude" / "settings.json"; }

    // Members are built in declaration order, so dir exists before the three ScopedEnv members
    // read its path in their initialisers, and they are destroyed in reverse, restoring the
    // variables before dir goes.
    TempDir dir;
    ScopedEnv env{"CLAUDE_ENV_FILE", (dir.path() / "env").string()};
    ScopedEnv config{"CLAUDE_CONFIG_DIR", std::nullopt};
    ScopedEnv home{kHomeVariable, dir.path().string()};
};

// The env file sets ZIB to X, so the wanted pair is ZIB "X" and LIVE "X live". An already-right
// file, an array and a JSON string are left byte for byte; otherwise other keys and their order
// are kept, a missing env is appended last, a non-object env is replaced where it stood, an
// existing ZIB is updated in place and a missing LIVE is added after it. Output uses two-space
// indents, no final line feed, and non-ASCII characters written as themselves rather than escaped.
TEST(SessionStartSettings, SyncSetsBothVariablesAndKeepsTheRest) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {R"({"env":{"ZIB":"X","LIVE":"X live"}})", std::nullopt},
        {R"([1])", std::nullopt},
        {R"("text")", std::nullopt},
        {R"({"permissions":{"allow":[]},"env":{"ZIB":"old","LIVE":"old live"}})",
         "{\n  \"permissions\": {\n    \"allow\": []\n  },\n  \"env\": {\n    \"ZIB\": \"X\",\n"
         "    \"LIVE\": \"X live\"\n  }\n}"},
        {R"({"permissions":{}})",
         "{\n  \"permissions\": {},\n  \"env\": {\n    \"ZIB\": \"X\",\n    \"LIVE\": \"X live\"\n"
         "  }\n}"},
        {R"({"env":"text","z":1})",
         "{\n  \"env\": {\n    \"ZIB\": \"X\",\n    \"LIVE\": \"X live\"\n  },\n  \"z\": 1\n}"},
        {R"({"env":{"LIVE":"X live","A":"1","ZIB":"old","B":"\u2014"}})",
         "{\n  \"env\": {\n    \"LIVE\": \"X live\",\n    \"A\": \"1\",\n    \"ZIB\": \"X\",\n"
         "    \"B\": \"\u2014\"\n  }\n}"},
        {R"({"env":{"ZIB":"X"}})",
         "{\n  \"env\": {\n    \"ZIB\": \"X\",\n    \"LIVE\": \"X live\"\n  }\n}"},
    };
    for (const auto& [doc, want] : cases) {
        SyncHome home("export ZIB=\"X\"\n");
        const fs::path file = home.settings();
        write_file(file, doc);
        testing::internal::CaptureStderr();
        sync_settings_json();
        // The sync's report on standard error is captured only to keep it out of the test log; its
        // text is checked in the next test.
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(read_file(file), want.value_or(doc)) << doc;
    }
}

// One fixture run of the sync: the settings text to write, or none for no file; the exact report
// expected on standard error; and the file's content afterwards, or none when it must stay
// unchanged.
struct SettingsCase {
    std::string name;
    std::optional<std::string> settings;  // nothing: no file
    std::string err;
    std::optional<std::string> after;  // nothing: unchanged
};

// A missing file is reported and not created; an array and broken JSON get the same malformed
// report; a file already right produces no report and is untouched; a replaced env reports both
// values on one line.
TEST(SessionStartSettings, SyncReportsEachFixtureAndWritesOnlyWhenNeeded) {
    const std::string line = "export ZIB=\"/p/1.0.0/bin/zib\"\n";
    const std::vector<SettingsCase> cases = {
        {"missing", std::nullopt, "[zib] settings.json sync: file missing, skipping\n", {}},
        {"array", "[]", "[zib] settings.json sync: malformed JSON, skipping\n", {}},
        {"broken", "{", "[zib] settings.json sync: malformed JSON, skipping\n", {}},
        {"unchanged",
         R"({"env":{"ZIB":"/p/1.0.0/bin/zib","LIVE":"/p/1.0.0/bin/zib live"}})",
         "",
         {}},
        {"env text", R"({"env":"x"})",
         "[zib] synced settings.json env: ZIB=/p/1.0.0/bin/zib LIVE=/p/1.0.0/bin/zib live\n",
         "{\n  \"env\": {\n    \"ZIB\": \"/p/1.0.0/bin/zib\",\n    \"LIVE\": \"/p/1.0.0/bin/zib "
         "live\"\n  }\n}"},
    };
    for (const auto& c : cases) {
        SyncHome home(line);
        const fs::path file = home.settings();
        if (c.settings) write_file(file, *c.settings);
        testing::internal::CaptureStderr();
        sync_settings_json();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.name;
        if (c.settings)
            EXPECT_EQ(read_file(file), c.after.value_or(*c.settings)) << c.name;
        else
            EXPECT_FALSE(fs::exists(file)) << c.name;
    }
}

// With CLAUDE_CONFIG_DIR set, the sync edits that folder's settings.json and leaves the one under
// HOME as it was; USERPROFILE is removed so only HOME could point elsewhere.
TEST(SessionStartSettings, SyncWritesTheFileClaudeCodeReads) {
    ZIB_SKIP_ON_WINDOWS(testsupport::kNoSymlinksUnderWine);
    TempDir home;
    TempDir config;
    write_file(home.path() / "env", "export ZIB=\"/z\"\n");
    ScopedEnv env("CLAUDE_ENV_FILE", (home.path() / "env").string());
    ScopedEnv profile("USERPROFILE", std::nullopt);
    ScopedEnv h("HOME", home.path().string());
    write_file(home.path() / ".claude" / "settings.json", "{}");
    // The configuration folder's file is reached through a link and keeps its mode.
    write_file(config.path() / "real.json", R"({"a":1})");
    fs::permissions(config.path() / "real.json", fs::perms(0600));
    // The settings file is a link; the sync writes through it to real.json.
    fs::create_symlink(config.path() / "real.json", config.path() / "settings.json");
    ScopedEnv cfg("CLAUDE_CONFIG_DIR", config.path().string());
    testing::internal::CaptureStderr();
    sync_settings_json();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_file(home.path() / ".claude" / "settings.json"), "{}");
    EXPECT_TRUE(fs::is_symlink(config.path() / "settings.json"));
    EXPECT_EQ(nlohmann::json::parse(read_file(config.path() / "real.json"))["env"]["LIVE"],
              "/z live");
    EXPECT_EQ(mode_of(config.path() / "real.json"), fs::perms(0600));
}

// settings_json_path must agree with state::zibery::claude_config_dir across six combinations,
// USERPROFILE empty, "/u" or unset times HOME set or unset, all with CLAUDE_CONFIG_DIR unset;
// nothing from one means nothing from the other.
TEST(SessionStartSettings, TheSettingsFileIsInClaudeCodesOneConfigurationFolder) {
    // The folder the transcripts and plugins are looked up in, whatever the variables say.
    TempDir home;
    const auto same_folder = [] {
        const auto config = state::zibery::claude_config_dir();
        EXPECT_EQ(settings_json_path(),
                  config ? std::optional(*config / "settings.json") : std::nullopt);
    };
    ScopedEnv config("CLAUDE_CONFIG_DIR", std::nullopt);
    for (const auto& profile : {std::optional<std::string>(""), std::optional<std::string>("/u"),
                                std::optional<std::string>()})
        for (const auto& h :
             {std::optional<std::string>(home.path().string()), std::optional<std::string>()}) {
            ScopedEnv p("USERPROFILE", profile);
            ScopedEnv hv("HOME", h);
            same_folder();
        }
#ifndef _WIN32
    {
        // A profile variable means nothing to Claude Code outside Windows.
        ScopedEnv p("USERPROFILE", "/u");
        // HOME decides here even with USERPROFILE set.
        ScopedEnv h("HOME", home.path().string());
        EXPECT_EQ(settings_json_path(), home.path() / ".claude" / "settings.json");
    }
#endif
    // A set CLAUDE_CONFIG_DIR wins over both home variables.
    ScopedEnv cfg("CLAUDE_CONFIG_DIR", "/cfg");
    EXPECT_EQ(settings_json_path(), fs::path("/cfg") / "settings.json");
}

// The prior session must have the id shape; the source is appended as given after
// forward_to_self=true. An empty id, one of the wrong shape and a path-like one yield nothing
// instead of a body.
TEST(SessionStartKick, Body) {
    EXPECT_EQ(build_fire_echo_commune_body("12345678-1234-1234-1234-123456789012", "clear"),
              "FIRE_ECHO_COMMUNE_NOW prior_session=12345678-1234-1234-1234-123456789012 "
              "forward_to_self=true source=clear");
    EXPECT_EQ(build_fire_echo_commune_body("12345678-1234-1234-1234-123456789012", "compact")
                  ->ends_with("source=compact"),
              true);
    for (const char* bad : {"", "not-a-uuid", "../etc/passwd"})
        EXPECT_EQ(build_fire_echo_commune_body(bad, "clear"), std::nullopt);
}

// Only a clean environment, the exact source "startup" with no agent type, and no attached perch
// emit the auto-pick. Every case in the list must be rejected: another source, an absent or
// differently cased one, the psyche or haiku agent type, any single flag of the environment
// snapshot, or being attached, alone or combined.
TEST(SessionStartAutoPick, PredicateGates) {
    const AutoPickEnvSnapshot clean{};
    const AutoPickSourceInput startup{.source = "startup", .agent_type = std::nullopt};
    EXPECT_TRUE(should_emit_auto_pick(clean, startup, false));
    struct Case {
        const char* name;
        AutoPickEnvSnapshot env;
        AutoPickSourceInput in;
        bool attached;
    };
    auto with_source = [](std::optional<std::string> s) {
        return AutoPickSourceInput{.source = std::move(s), .agent_type = std::nullopt};
    };
    const AutoPickSourceInput psyche{.source = "startup", .agent_type = "psyche"};
    const std::vector<Case> rejected = {
        {"clear", clean, with_source("clear"), false},
        {"compact", clean, with_source("compact"), false},
        {"resume", clean, with_source("resume"), false},
        {"absent", clean, with_source(std::nullopt), false},
        {"empty", clean, with_source(""), false},
        {"STARTUP", clean, with_source("STARTUP"), false},
        {"psyche", clean, psyche, false},
        {"haiku", clean, {.source = "startup", .agent_type = "haiku"}, false},
        {"handoff", {.handoff_child = true}, startup, false},
        {"guard", {.trampoline_guard = true}, startup, false},
        {"both", {.handoff_child = true, .trampoline_guard = true}, startup, false},
        {"echo", {.echo_commune = true}, startup, false},
        {"skip", {.skip_resume = true}, startup, false},
        {"team", {.team_name = true}, startup, false},
        {"attached", clean, startup, true},
        {"psyche+handoff", {.handoff_child = true}, psyche, false},
        {"clear+attached", clean, with_source("clear"), true},
        {"echo+attached", {.echo_commune = true}, startup, true},
    };
    for (const auto& c : rejected)
        EXPECT_FALSE(should_emit_auto_pick(c.env, c.in, c.attached)) << c.name;
}

// Empty or non-JSON input leaves both fields empty, and an absent agent_type stays nothing. For
// the snapshot, an empty ZIB_HANDOFF_CHILD counts as set and unset variables count as not set.
TEST(SessionStartAutoPick, SourceInputAndSnapshot) {
    auto in = parse_auto_pick_source_input("");
    EXPECT_FALSE(in.source || in.agent_type);
    in = parse_auto_pick_source_input("not json");
    EXPECT_FALSE(in.source || in.agent_type);
    in = parse_auto_pick_source_input(R"({"source":"startup"})");
    EXPECT_EQ(in.source, "startup");
    EXPECT_EQ(in.agent_type, std::nullopt);
    in = parse_auto_pick_source_input(R"({"source":"startup","agent_type":"psyche"})");
    EXPECT_EQ(in.agent_type, "psyche");

    ScopedEnv a("ZIB_HANDOFF_CHILD", "");
    ScopedEnv b("KVR_TRAMPOLINE_GUARD", std::nullopt);
    ScopedEnv c("ZIB_ECHO_COMMUNE", std::nullopt);
    ScopedEnv d("ZIB_SKIP_RESUME", "1");
    ScopedEnv e("CLAUDE_CODE_TEAM_NAME", std::nullopt);
    const auto snap = AutoPickEnvSnapshot::capture();
    EXPECT_TRUE(snap.handoff_child);  // empty counts as set
    EXPECT_FALSE(snap.trampoline_guard || snap.echo_commune || snap.team_name);
    EXPECT_TRUE(snap.skip_resume);
}

// The text is wrapped in kvr-live-auto-pick tags with a line feed on each side, inside one compact
// JSON object followed by a line feed; empty text leaves two line feeds between the tags.
TEST(SessionStartAutoPick, OutputLineIsOneCompactJsonLine) {
    EXPECT_EQ(auto_pick_line(R"({"mode":"auto"})"),
              "{\"hookSpecificOutput\":{\"hookEventName\":\"SessionStart\",\"additionalContext\":"
              "\"<kvr-live-auto-pick>\\n{\\\"mode\\\":\\\"auto\\\"}\\n</kvr-live-auto-pick>\"}}\n");
    EXPECT_EQ(auto_pick_line(""),
              "{\"hookSpecificOutput\":{\"hookEventName\":\"SessionStart\",\"additionalContext\":"
              "\"<kvr-live-auto-pick>\\n\\n</kvr-live-auto-pick>\"}}\n");
    // Text that is not UTF-8 cannot break the line.
    const auto line = session_start_output_line(
        "a\xff"
        "b\u2014");
    // A byte that is not UTF-8 must still yield JSON that parses, and the valid multi-byte
    // character beside it must come through as itself.
    EXPECT_TRUE(nlohmann::json::accept(line));
    EXPECT_NE(line.find("\u2014"), std::string::npos);
}
