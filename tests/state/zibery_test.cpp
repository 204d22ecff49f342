/*
 * Tests the state-home path builders, the rules that choose the home and the projects root, atomic
 * file replacement, and the clock, token and path-text helpers. Builders run against a real
 * temporary home chosen through environment variables, and each test checks both the returned path
 * and which folders exist afterwards. stop_text catches a builder's stop and returns its message
 * text. choose_home and choose_projects_root take the variables and the platform as plain values,
 * so both platform branches run on any host. Tests that read HOME or compare system error texts
 * are POSIX-only.
 */
#include "state/zibery.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/path_text.hpp"
#include "base/time.hpp"
#include "platform/file_io.hpp"
#include "platform/this_process.hpp"
#include "support/test_support.hpp"
#ifndef _WIN32
#include "support/forked_children_posix.hpp"
#endif

namespace zibery = state::zibery;
namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::TempHome;
using testsupport::write_file;

using testsupport::ScopedCwd;
using testsupport::stop_text;

namespace {

// Lists only the direct entries of `dir`, without recursing, so a test can assert that exactly the
// expected names remain, for example that no temporary sits beside a target.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

}  // namespace

// ---- Path builders against a real state home.

TEST(ZiberyPaths, BuildersJoinTheLayoutAndCreateTheirFolders) {
    TempDir root;
    // Two missing levels: kvr_home must create the whole chain, not only the last folder.
    const fs::path home = root.path() / "not" / "yet";
    ScopedEnv env("KVR_HOME", home.string());

    EXPECT_EQ(zibery::kvr_home(), home);
    EXPECT_TRUE(fs::is_directory(home));

    struct Case {
        fs::path got;
        fs::path want;
        fs::path made;  // the folder that must exist afterwards
    };
    // `made` is the deepest folder the builder itself ensures: the wrapper log and handoff files
    // live in t-psyche, yet only zibery is required to exist.
    const Case cases[] = {
        {zibery::zibery_dir(), home / "zibery", home / "zibery"},
        {zibery::psyche_dir(), home / "psyches" / "tracked", home / "psyches" / "tracked"},
        {zibery::status_dir(), home / "status", home / "status"},
        {zibery::pulse_dir(), home / "pulses", home / "pulses"},
        {zibery::bin_dir(), home / "bin", home / "bin"},
        {zibery::wrapper_pid_file("t"), home / "zibery" / ".psyche-wrapper-t.pid", home / "zibery"},
        {zibery::wrapper_log_file("t"), home / "zibery" / "t-psyche" / "wrapper.log",
         home / "zibery"},
        {zibery::wrapper_handoff_file("t"), home / "zibery" / "t-psyche" / "wrapper-state.json",
         home / "zibery"},
        {zibery::last_seen_version_path(), home / "last-seen-version.json", home},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.got, c.want);
        EXPECT_TRUE(fs::is_directory(c.made)) << c.made;
    }
    // Building a path under t-psyche still leaves that folder for the caller to create.
    EXPECT_FALSE(fs::exists(home / "zibery" / "t-psyche"));  // a perch folder is never made
    EXPECT_EQ(zibery::psyche_id("t"), "t-psyche");
    // last_seen_version_path makes the home but only names the file, leaving its creation to
    // whoever writes it.
    EXPECT_FALSE(fs::exists(home / "last-seen-version.json"));
}

TEST(ZiberyPaths, PerchPathsNeverCreateThePerchFolder) {
    TempHome th;
    EXPECT_EQ(zibery::perch_dir("alpha"), th.zibery() / "alpha");
    EXPECT_EQ(zibery::info_file("alpha"), th.zibery() / "alpha" / "info.json");
    EXPECT_EQ(zibery::ready_file("alpha"), th.zibery() / "alpha" / "ready");
    EXPECT_EQ(zibery::last_commune_epoch_path("alpha"),
              th.zibery() / "alpha" / ".last-commune-epoch");
    EXPECT_TRUE(fs::is_directory(th.zibery()));
    EXPECT_FALSE(fs::exists(th.zibery() / "alpha"));
}

TEST(ZiberyPaths, LastSeenVersionCreatesOnlyTheHome) {
    TempDir root;
    ScopedEnv env("KVR_HOME", (root.path() / "h").string());
    // Called only for its side effect: the home appears but stays empty.
    zibery::last_seen_version_path();
    EXPECT_EQ(names_in(root.path() / "h"), std::set<std::string>{});
}

TEST(ZiberyPaths, FolderCreatedByAnotherProcessCountsAsPresent) {
    TempHome th;
    // Folders that already exist must be accepted rather than reported as an error.
    fs::create_directories(th.home() / "zibery");
    fs::create_directories(th.home() / "bin");
    EXPECT_EQ(zibery::zibery_dir(), th.home() / "zibery");
    EXPECT_EQ(zibery::bin_dir(), th.home() / "bin");
}

TEST(ZiberyPaths, AnExistingFileCountsAsPresent) {
    TempHome th;
    // A plain file where the status folder belongs is treated as present: status_dir returns its
    // path without stopping and leaves the file untouched.
    write_file(th.home() / "status", "not a folder");
    EXPECT_EQ(zibery::status_dir(), th.home() / "status");
    EXPECT_EQ(read_file(th.home() / "status"), "not a folder");
}

// A relative KVR_HOME is resolved against the current folder at each call rather than once, so
// calls from two folders create trees in both.
TEST(ZiberyPaths, RelativeKvrHomeFollowsTheCurrentFolder) {
    TempDir a, b;
    ScopedEnv env("KVR_HOME", "rel/home");
    {
        ScopedCwd cwd(a.path());
        EXPECT_EQ(zibery::zibery_dir(), fs::path("rel/home/zibery"));
    }
    {
        ScopedCwd cwd(b.path());
        zibery::bin_dir();
    }
    EXPECT_TRUE(fs::is_directory(a.path() / "rel" / "home" / "zibery"));
    EXPECT_TRUE(fs::is_directory(b.path() / "rel" / "home" / "bin"));
    // zibery was built only while in `a`, so nothing from that call carries over to `b`.
    EXPECT_FALSE(fs::exists(b.path() / "rel" / "home" / "zibery"));
}

#ifndef _WIN32  // the POSIX home (HOME) and error texts; zibery_win32_test.cpp covers Windows
TEST(ZiberyPaths, EmptyOrNonUtf8KvrHomeFallsBackToTheDefaultHome) {
    TempDir user;
    ScopedEnv home("HOME", user.path().string());
    const fs::path want = user.path() / ".local" / "share" / "kvr";
    // Both an empty value and a value that is not valid UTF-8 are ignored, and the home falls back
    // to HOME/.local/share/kvr.
    for (const std::string& value : {std::string(""), std::string("/tmp/bad\xff")}) {
        ScopedEnv kvr("KVR_HOME", value);
        EXPECT_EQ(zibery::kvr_home(), want);
    }
    ScopedEnv kvr("KVR_HOME", std::nullopt);
    EXPECT_EQ(zibery::zibery_dir(), want / "zibery");
    EXPECT_TRUE(fs::is_directory(want / "zibery"));
    // The rejected value is never used, not even partly, to make folders.
    EXPECT_FALSE(fs::exists("/tmp/bad\xff"));
}
#endif

#ifndef _WIN32  // the POSIX home (HOME) and error texts; zibery_win32_test.cpp covers Windows
TEST(ZiberyPaths, StopsWithTheBuildersMessages) {
    TempDir root;
    const fs::path file = root.path() / "plain-file";
    write_file(file, "x");

    {
        // The home itself cannot be made: a file stands where a folder must go.
        ScopedEnv kvr("KVR_HOME", (file / "home").string());
        // perch_dir stops at the home step, with the home's message, before it reaches the zibery
        // folder.
        EXPECT_EQ(stop_text([] { zibery::kvr_home(); }),
                  "Failed to create KVR_HOME directory: Not a directory");
        EXPECT_EQ(stop_text([] { zibery::perch_dir("alpha"); }),
                  "Failed to create KVR_HOME directory: Not a directory");
    }
    {
        ScopedEnv kvr("KVR_HOME", std::nullopt);
        ScopedEnv home("HOME", file.string());
        // When the home comes from HOME, the prefix reads "kvr home" instead of "KVR_HOME", so the
        // message shows where the path came from.
        EXPECT_EQ(stop_text([] { zibery::kvr_home(); }),
                  "Failed to create kvr home directory: Not a directory");
    }
    {
        // The home exists as a file, so every folder under it fails with its own message.
        ScopedEnv kvr("KVR_HOME", file.string());
        // info_file and wrapper_log_file go through the zibery folder, so they report that
        // builder's prefix, not one of their own.
        const std::pair<std::string, std::string> cases[] = {
            {stop_text([] { zibery::zibery_dir(); }), "Failed to create zibery directory"},
            {stop_text([] { zibery::info_file("a"); }), "Failed to create zibery directory"},
            {stop_text([] { zibery::psyche_dir(); }), "Failed to create psyche directory"},
            {stop_text([] { zibery::wrapper_log_file("a"); }), "Failed to create zibery directory"},
            {stop_text([] { zibery::status_dir(); }), "Failed to create status directory"},
            {stop_text([] { zibery::pulse_dir(); }), "Failed to create pulse directory"},
            {stop_text([] { zibery::bin_dir(); }), "Failed to create bin dir"},
        };
        for (const auto& [got, prefix] : cases) EXPECT_EQ(got, prefix + ": Not a directory");
        // This does not stop: only the home is needed, and a file standing at the home counts as
        // present.
        EXPECT_EQ(zibery::last_seen_version_path(), file / "last-seen-version.json");
    }
}
#endif

#ifndef _WIN32  // the POSIX home (HOME) and error texts; zibery_win32_test.cpp covers Windows
TEST(ZiberyPaths, NestedFolderFailureNamesTheBuilder) {
    TempHome th;
    write_file(th.home() / "psyches", "file where psyches/ must be");
    // The message names the psyche builder even though the failing part is psyches, one level
    // above tracked.
    EXPECT_EQ(stop_text([] { zibery::psyche_dir(); }),
              "Failed to create psyche directory: Not a directory");
}
#endif

#ifndef _WIN32  // the POSIX home (HOME) and error texts; zibery_win32_test.cpp covers Windows
TEST(ZiberyPaths, RefusedPathStopsInsteadOfThrowingAnythingElse) {
    TempDir root;
    // A name the system refuses to even look at must still end in the builder's stop.
    ScopedEnv kvr("KVR_HOME", (root.path() / std::string(300, 'n')).string());
    EXPECT_EQ(stop_text([] { zibery::kvr_home(); }),
              "Failed to create KVR_HOME directory: File name too long");
}
#endif

#ifndef _WIN32  // the POSIX home (HOME) and error texts; zibery_win32_test.cpp covers Windows
TEST(ZiberyPaths, MissingHomeStops) {
    ScopedEnv kvr("KVR_HOME", std::nullopt);
    ScopedEnv home("HOME", std::nullopt);
    // Without KVR_HOME, the home depends on HOME, so every builder stops when HOME is missing.
    EXPECT_EQ(stop_text([] { zibery::zibery_dir(); }),
              "HOME must be set: environment variable not found");
    // The stop says why the variable does not count.
    ScopedEnv bad_home("HOME", std::string("/home/\xff"));
    EXPECT_EQ(stop_text([] { zibery::zibery_dir(); }),
              "HOME must be set: environment variable was not valid unicode");
}
#endif

// ---- The rules for the home and the projects folder, for both platforms.

TEST(ZiberyRules, ChooseHome) {
    using P = platform::Platform;
    // As the cases show, the four HomeEnv values are KVR_HOME, LOCALAPPDATA, USERPROFILE and HOME,
    // in that order.
    struct Case {
        zibery::HomeEnv env;
        P platform;
        // A leading "!" marks an expected failure, and the rest of the text is the error.
        std::string want;  // path, or "!" + stop message
        bool from_kvr_home;
    };
    const std::optional<std::string> none;
    // Windows order: KVR_HOME, then LOCALAPPDATA/kvr, then USERPROFILE/AppData/Local/kvr. An empty
    // profile is still used and gives the relative AppData/Local/kvr.
    const Case cases[] = {
        {{"K", "L", "U", "H"}, P::Windows, "K", true},
        {{none, "L", "U", "H"}, P::Windows, "L/kvr", false},
        {{none, none, "U", "H"}, P::Windows, "U/AppData/Local/kvr", false},
        {{none, none, "", "H"}, P::Windows, "AppData/Local/kvr", false},
        {{none, none, none, "H"},
         P::Windows,
         "!LOCALAPPDATA or USERPROFILE must be set on Windows: environment variable not found",
         false},
        {{"K", none, none, none}, P::Posix, "K", true},
        {{none, "L", "U", "H"}, P::Posix, "H/.local/share/kvr", false},
        {{none, "L", "U", none},
         P::Posix,
         "!HOME must be set: environment variable not found",
         false},
    };
    for (const auto& c : cases) {
        // The variables are passed in as a value, so the Windows rules are checked on every host.
        const auto got = zibery::choose_home(c.env, c.platform);
        if (c.want.starts_with("!")) {
            ASSERT_FALSE(got.has_value()) << c.want;
            EXPECT_EQ(got.error(), c.want.substr(1));
        } else {
            ASSERT_TRUE(got.has_value()) << c.want;
            EXPECT_EQ(got->path, fs::path(c.want));
            EXPECT_EQ(got->from_kvr_home, c.from_kvr_home) << c.want;
        }
    }
}

TEST(ZiberyRules, ChooseProjectsRoot) {
    using P = platform::Platform;
    struct Case {
        zibery::ProjectsEnv env;
        P platform;
        std::string want;
    };
    const std::optional<std::string> none;
    // A config dir gives D/projects. Otherwise Windows uses USERPROFILE and POSIX uses HOME.
    // Judging by the two failing Windows cases, the optional fourth value supplies the reason text
    // when the profile is missing. Unlike the home, an empty profile is an error here.
    const Case cases[] = {
        {{"D", "U", "H"}, P::Windows, "D/projects"},
        {{none, "U", "H"}, P::Windows, "U/.claude/projects"},
        // An empty profile is no home: a relative folder would follow the current folder.
        {{none, none, "H", "environment variable is empty"},
         P::Windows,
         "!USERPROFILE must be set on Windows when CLAUDE_CONFIG_DIR unset: environment variable "
         "is empty"},
        {{none, none, "H"},
         P::Windows,
         "!USERPROFILE must be set on Windows when CLAUDE_CONFIG_DIR unset: environment variable "
         "not found"},
        {{"D", none, none}, P::Posix, "D/projects"},
        {{none, "U", "H"}, P::Posix, "H/.claude/projects"},
        {{none, "U", none}, P::Posix, "!HOME must be set: environment variable not found"},
    };
    for (const auto& c : cases) {
        const auto got = zibery::choose_projects_root(c.env, c.platform);
        if (c.want.starts_with("!")) {
            ASSERT_FALSE(got.has_value()) << c.want;
            EXPECT_EQ(got.error(), c.want.substr(1));
        } else {
            ASSERT_TRUE(got.has_value()) << c.want;
            EXPECT_EQ(*got, fs::path(c.want));
        }
    }
}

#ifndef _WIN32  // the POSIX home (HOME) and error texts; zibery_win32_test.cpp covers Windows
TEST(ZiberyRules, ClaudeProjectsRootReadsTheEnvironmentAndCreatesNothing) {
    TempDir user, config;
    ScopedEnv home("HOME", user.path().string());
    {
        ScopedEnv cfg("CLAUDE_CONFIG_DIR", config.path().string());
        EXPECT_EQ(zibery::claude_projects_root(), config.path() / "projects");
    }
    // An empty CLAUDE_CONFIG_DIR is treated like an unset one and falls back to
    // HOME/.claude/projects.
    for (const std::optional<std::string>& value :
         {std::optional<std::string>(""), std::optional<std::string>(std::nullopt)}) {
        ScopedEnv cfg("CLAUDE_CONFIG_DIR", value);
        EXPECT_EQ(zibery::claude_projects_root(), user.path() / ".claude" / "projects");
    }
    // Computing the root creates no folder under either candidate.
    EXPECT_FALSE(fs::exists(config.path() / "projects"));
    EXPECT_FALSE(fs::exists(user.path() / ".claude"));

    ScopedEnv cfg("CLAUDE_CONFIG_DIR", std::nullopt);
    ScopedEnv no_home("HOME", std::nullopt);
    EXPECT_EQ(stop_text([] { zibery::claude_projects_root(); }),
              "HOME must be set: environment variable not found");
}
#endif

// ---- atomic_write_string

TEST(AtomicWrite, ReplacesWholeAndLeavesNoTemporary) {
    TempDir dir;
    const fs::path target = dir.path() / "cursor";
    // Each write succeeds on an existing target and replaces its whole content.
    ASSERT_TRUE(platform::file_io::atomic_write_string(target, "123").has_value());
    EXPECT_EQ(read_file(target), "123");
    ASSERT_TRUE(platform::file_io::atomic_write_string(target, "456").has_value());
    EXPECT_EQ(read_file(target), "456");
    // Empty content still replaces the file, leaving it empty rather than removing it.
    ASSERT_TRUE(platform::file_io::atomic_write_string(target, "").has_value());
    EXPECT_EQ(read_file(target), "");
    // Only the target remains, so every temporary was renamed or removed.
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"cursor"});
}

TEST(AtomicWrite, WritesExactBytesWithoutLineEnd) {
    TempDir dir;
    // Holds a NUL, a non-ASCII byte and a newline, followed by 200000 more bytes. The file must
    // match byte for byte, with no line end added and no text-mode translation.
    const std::string text = std::string("a\0b\xff\n", 5) + std::string(200000, 'z');
    ASSERT_TRUE(platform::file_io::atomic_write_string(dir.path() / "blob", text).has_value());
    EXPECT_EQ(read_file(dir.path() / "blob"), text);
}

TEST(AtomicWrite, FailuresReturnTheErrorAndLeaveNoTemporary) {
    TempDir dir;
    // Missing folder: nothing is created.
    const auto missing = platform::file_io::atomic_write_string(dir.path() / "no" / "cursor", "1");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "No such file or directory");
    EXPECT_FALSE(fs::exists(dir.path() / "no"));

    // The rename fails (a folder stands at the target): the target keeps its content and the
    // temporary is gone.
    fs::create_directories(dir.path() / "target" / "inside");
    // Renaming onto a non-empty folder fails. Its error text differs between systems, so the test
    // only checks that it is not empty.
    const auto blocked = platform::file_io::atomic_write_string(dir.path() / "target", "1");
    ASSERT_FALSE(blocked.has_value());
    EXPECT_FALSE(blocked.error().empty());
    // The temporary is removed even when the final rename fails.
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"target"});
    EXPECT_TRUE(fs::is_directory(dir.path() / "target" / "inside"));
}

#ifndef _WIN32  // fork() children
TEST(AtomicWrite, ConcurrentWritersNeverCorruptTheTarget) {
    TempDir dir;
    const fs::path target = dir.path() / "shared";
    // Six processes each replace the file 40 times, with 256 KiB of a single letter each, while
    // the parent reads the file 200 times.
    constexpr int kWriters = 6;
    constexpr int kRounds = 40;
    // Large, distinct contents: a torn or interleaved write would show as a mixed file.
    auto content = [](int w) { return std::string(256 * 1024, static_cast<char>('A' + w)); };
    // The file exists before the writers start, so the parent's first reads find a whole file.
    ASSERT_TRUE(platform::file_io::atomic_write_string(target, content(0)).has_value());

    testsupport::ForkedChildren writers(kWriters, [&](int w) {
        const std::string text = content(w);
        int failures = 0;
        for (int r = 0; r < kRounds; ++r)
            if (!platform::file_io::atomic_write_string(target, text)) ++failures;
        // The child exits with 1 if any of its writes failed, and wait() counts each such child.
        return failures == 0 ? 0 : 1;
    });
    int bad_reads = 0;
    for (int i = 0; i < 200; ++i) {
        const std::string got = read_file(target);
        bool whole = got.size() == 256 * 1024;
        // A read counts as whole only if it is exactly 256 KiB and every byte equals the first
        // one.
        for (char c : got) whole = whole && c == got[0];
        if (!whole) ++bad_reads;
    }
    // Waiting only after the reads lets the reads overlap the writers.
    EXPECT_EQ(writers.wait(), 0) << "a writer failed";
    EXPECT_EQ(bad_reads, 0);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"shared"});
}
#endif

// ---- Clock, token and path texts

TEST(ZiberyClock, NowAndUniqueToken) {
    const auto before = testsupport::system_epoch_secs();
    const auto now = base::time::now_epoch_secs();
    const auto after = testsupport::system_epoch_secs();
    // now_epoch_secs must fall between two direct system clock readings taken around it.
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);

    const std::string token = zibery::unique_token();
    // The token is 19 or more digits, a dash and this process's pid, so tokens from different
    // processes differ at least in the suffix.
    EXPECT_TRUE(std::regex_match(
        token, std::regex("[0-9]{19,}-" + std::to_string(platform::this_process::pid()))))
        << token;
}

TEST(ZiberyText, ToForwardSlash) {
    // One leading extended-length prefix is removed, backslashes become forward slashes, and an
    // invalid byte is replaced by a fixed three-byte sequence.
    const std::pair<std::string, std::string> cases[] = {
        {R"(\\?\C:\projects\demo\alpha-commune.md)", "C:/projects/demo/alpha-commune.md"},
        {R"(C:\projects\demo\notes\alpha.md)", "C:/projects/demo/notes/alpha.md"},
        {"/srv/demo/notes/alpha.md", "/srv/demo/notes/alpha.md"},
        {R"(\\?\\\?\x)", "//?/x"},  // the prefix goes once
        {R"(\\server\share\..\a\)", "//server/share/../a/"},
        {"", ""},
        {"/bad\xff/x", "/bad\xEF\xBF\xBD/x"},
    };
    for (const auto& [in, want] : cases) {
        EXPECT_EQ(base::path_text::to_forward_slash_text(in), want) << in;
        // The same input goes through the path-based overload too, and both forms must agree.
        EXPECT_EQ(base::path_text::to_forward_slash(base::path_text::from_utf8(in)), want) << in;
    }
}

TEST(ZiberyText, EncodeProjectPath) {
    // Each character that is not an ASCII letter or digit becomes one dash, including colon, dot
    // and underscore. Runs of dashes are kept, not collapsed, as "a--b" shows.
    const std::pair<std::string, std::string> cases[] = {
        {R"(C:\projects\my_tool)", "C--projects-my-tool"},
        {R"(D:\data\.cache\x_y)", "D--data--cache-x-y"},
        {"/home/user/My Repo", "-home-user-My-Repo"},
        {"/srv/caf\xC3\xA9/\xF0\x9F\x90\xA6", "-srv-caf---"},  // one dash per character
        {"/a\xff\xfe", "-a--"},                                // one per invalid byte
        {"a--b", "a--b"},
    };
    for (const auto& [in, want] : cases)
        EXPECT_EQ(zibery::encode_project_path(base::path_text::from_utf8(in)), want) << in;
}

TEST(AtomicWrite, StaleTemporaryOfAnEarlierProcessWithOurPidIsSkipped) {
    TempDir dir;
    const fs::path target = dir.path() / "cursor";
    // What a writer killed between create and rename leaves behind, under a pid now ours.
    for (int k = 0; k < 300; ++k)
        write_file(dir.path() / ("cursor.tmp." + std::to_string(platform::this_process::pid()) +
                                 "." + std::to_string(k)),
                   "stale");
    ASSERT_TRUE(platform::file_io::atomic_write_string(target, "fresh").has_value());
    EXPECT_EQ(read_file(target), "fresh");
    // 301 entries are the 300 stale files plus the target: stale files are left alone and no new
    // temporary remains.
    EXPECT_EQ(names_in(dir.path()).size(), 301u);
}
