/*
 * Tests how repo names are derived for a perch and kept in the project_history list of its
 * info.json record. Name parsing and git lookups run against temporary folders, some made into
 * real repositories with the git program found on PATH. The history tests write a record by hand,
 * append to it, and compare the file byte for byte, which checks that other keys, their order and
 * their text survive. Records that are not usable JSON objects, and perches that do not exist, are
 * expected to be left as they are.
 */
#include "state/repo_history.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/env.hpp"
#include "state/zibery.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace state::zibery;
using namespace state::repo_history;
using testsupport::read_file;
using testsupport::write_file;

using testsupport::ScopedCwd;

namespace {

// Checks each PATH entry in turn for an executable git, using /usr/bin:/bin when PATH is unset and
// /usr/bin/git when nothing matches. For PATH /opt/x:/usr/bin it tries /opt/x/git, then
// /usr/bin/git; the last entry has no colon, so the loop stops after it.
fs::path find_git() {
    const auto path = platform::env::get("PATH");
    std::string rest = path ? *path : "/usr/bin:/bin";
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const fs::path candidate = fs::path(rest.substr(0, colon)) / "git";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (colon == std::string::npos) break;
        rest.erase(0, colon + 1);
    }
    return "/usr/bin/git";
}

// Runs git -C dir with the given arguments and fails on a nonzero exit, showing git's stderr; an
// ASSERT in a void helper returns only from the helper, so the calling test carries on.
void git(const fs::path& dir, std::vector<std::string> args) {
    args.insert(args.begin(), {find_git().string(), "-C", dir.string()});
    const auto r = testsupport::run(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
}

// A complete record with an extra object and cwd after state; the append tests compare against
// this exact text, so its spelling and key order matter.
const std::string kRecord =
    R"({"zib_id":"p1","started":"2026-01-01 00:00:00 PST","mode":"listen","pid":1,)"
    R"("session_id":"s","state":"listener","extra":{"keep":[1,2]},"cwd":"/w"})";

// Writes the text straight into the perch's info.json with no checks, so tests can plant records
// of any shape, and returns its path.
fs::path make_perch(const std::string& id, const std::string& record) {
    const fs::path info = info_file(id);
    write_file(info, record);
    return info;
}

}  // namespace

// Takes the last segment of a URL, scp-style or local remote and strips one trailing .git, so
// repo.git.git gives repo.git; an empty last segment, or one that is only .git, gives nothing.
TEST(RepoHistory, ParseRemoteBasename) {
    struct Case {
        const char* remote;
        std::optional<std::string> name;
    };
    const Case cases[] = {
        {"https://github.com/org/repo.git", "repo"},
        {"https://github.com/org/repo", "repo"},
        {"git@github.com:org/repo.git", "repo"},
        {"host:repo.git", "repo"},
        {"host:org/repo.git", "repo"},
        {"/srv/git/project.git", "project"},
        {"repo.git.git", "repo.git"},
        {"", std::nullopt},
        {"https://github.com/org/", std::nullopt},
        {"host:", std::nullopt},
        {".git", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_remote_basename(c.remote), c.name) << c.remote;
}

// Climbs from the start folder to the nearest ancestor holding .git, whether a folder or a file,
// and answers with that ancestor's name; a plain folder gives nothing.
TEST(RepoHistory, ToplevelNameWalksUpToTheWorkTree) {
    testsupport::TempDir tmp;
    const fs::path top = tmp.path() / "toprepo";
    fs::create_directories(top / ".git");
    fs::create_directories(top / "src" / "deep");
    EXPECT_EQ(git_toplevel_name(top), "toprepo");
    EXPECT_EQ(git_toplevel_name(top / "src" / "deep"), "toprepo");

    // A linked work tree has a .git file.
    const fs::path linked = tmp.path() / "linked";
    write_file(linked / ".git", "gitdir: /elsewhere\n");
    fs::create_directories(linked / "sub");
    EXPECT_EQ(git_toplevel_name(linked / "sub"), "linked");

    fs::create_directories(tmp.path() / "plain");
    EXPECT_EQ(git_toplevel_name(tmp.path() / "plain"), std::nullopt);
}

// Real git, so the origin is read as git reports it, including from a subfolder whose name has a
// space; a missing folder gives nothing.
TEST(RepoHistory, OriginBasenameFromRealGit) {
    testsupport::TempDir tmp;
    const fs::path repo = tmp.path() / "work";
    fs::create_directories(repo / "sub dir");
    git(repo, {"init", "-q"});
    EXPECT_EQ(git_origin_basename(repo), std::nullopt) << "no origin yet";
    git(repo, {"remote", "add", "origin", "git@example.com:org/upstream-name.git"});
    EXPECT_EQ(git_origin_basename(repo), "upstream-name");
    EXPECT_EQ(git_origin_basename(repo / "sub dir"), "upstream-name");
    EXPECT_EQ(git_origin_basename(tmp.path() / "missing"), std::nullopt);
}

// Each block changes the current folder with ScopedCwd: outside git the answer is the folder's
// name, inside git the top-level name, and then the origin's basename only when it differs.
TEST(RepoHistory, DeriveCurrentRepoNames) {
    testsupport::TempDir tmp;
    {
        const fs::path plain = tmp.path() / "just-a-folder";
        fs::create_directories(plain);
        ScopedCwd cwd(plain);
        EXPECT_EQ(derive_current_repo_names(), std::vector<std::string>{"just-a-folder"});
    }
    const fs::path repo = tmp.path() / "toprepo";
    fs::create_directories(repo / "src");
    git(repo, {"init", "-q"});
    {
        ScopedCwd cwd(repo / "src");
        EXPECT_EQ(derive_current_repo_names(), std::vector<std::string>{"toprepo"});
    }
    git(repo, {"remote", "add", "origin", "https://example.com/org/toprepo.git"});
    {
        ScopedCwd cwd(repo / "src");
        EXPECT_EQ(derive_current_repo_names(), std::vector<std::string>{"toprepo"})
            << "an origin of the same name is not repeated";
    }
    git(repo, {"remote", "set-url", "origin", "https://example.com/org/other.git"});
    {
        ScopedCwd cwd(repo / "src");
        EXPECT_EQ(derive_current_repo_names(), (std::vector<std::string>{"toprepo", "other"}));
    }
}

// An empty list leaves the file byte-identical; the first name appends project_history as the last
// key; repeats are dropped, both against the stored list and within the new list, in first-seen
// order: bar, foo, bar, baz added to [foo] gives [foo, bar, baz].
TEST(RepoHistory, AppendKeepsOtherKeysAndOrder) {
    testsupport::TempHome home;
    const fs::path info = make_perch("p1", kRecord);

    append_project_history("p1", {});
    EXPECT_EQ(read_file(info), kRecord);

    append_project_history("p1", {"foo"});
    const std::string after_foo = read_file(info);
    EXPECT_EQ(after_foo, kRecord.substr(0, kRecord.size() - 1) + R"(,"project_history":["foo"]})");

    append_project_history("p1", {"foo"});
    EXPECT_EQ(read_file(info), after_foo);

    append_project_history("p1", {"bar", "foo", "bar", "baz"});
    EXPECT_EQ(read_file(info),
              kRecord.substr(0, kRecord.size() - 1) + R"(,"project_history":["foo","bar","baz"]})");
    // Replaced whole: no temporary file is left beside it, only the record's lock file.
    std::vector<std::string> entries;
    // The folder must hold exactly info.json and its lock file, so the record is replaced without
    // a temporary file left behind.
    for (const auto& e : fs::directory_iterator(info.parent_path()))
        entries.push_back(e.path().filename().string());
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"info.json", "info.json.lock"}));
}

TEST(RepoHistory, AppendKeepsHistoryPositionAndForeignMembers) {
    // An existing project_history is extended where it stands, before state, and the non-ASCII
    // note and the foreign extra member keep their text.
    testsupport::TempHome home;
    const std::string head =
        R"({"zib_id":"p2","note":"é","started":"s","mode":"listen","pid":1,"session_id":"",)"
        R"("project_history":["a"],"state":"listener")";
    const fs::path info = make_perch("p2", head + R"(,"extra":{"k":[1]}})");
    append_project_history("p2", {"a", "b"});
    EXPECT_EQ(read_file(info), R"({"zib_id":"p2","note":"é","started":"s","mode":"listen","pid":1,)"
                               R"("session_id":"","project_history":["a","b"],"state":"listener",)"
                               R"("extra":{"k":[1]}})");
}

TEST(RepoHistory, AppendLeavesBadRecordsAlone) {
    testsupport::TempHome home;
    // A history with a foreign element is no record either.
    const std::vector<std::string> bad = {"{not json", "[\"a\"]", "",
                                          R"({"project_history":[7,"a"],"zib_id":"bad"})"};
    for (const auto& text : bad) {
        const fs::path info = make_perch("bad", text);
        append_project_history("bad", {"x"});
        EXPECT_EQ(read_file(info), text);
    }
    append_project_history("nobody", {"x"});
    EXPECT_FALSE(fs::exists(perch_dir("nobody")));
}

TEST(RepoHistory, MembershipTests) {
    // Membership is exact and case-sensitive; a missing perch answers false without creating its
    // folder, and an empty list of names never matches.
    testsupport::TempHome home;
    make_perch("p1", kRecord);
    append_project_history("p1", {"repo_a", "repo_b"});
    EXPECT_TRUE(perch_has_repo_history("p1", "repo_a"));
    EXPECT_FALSE(perch_has_repo_history("p1", "REPO_A"));
    EXPECT_FALSE(perch_has_repo_history("p1", "other"));
    EXPECT_FALSE(perch_has_repo_history("nobody", "repo_a"));
    EXPECT_FALSE(fs::exists(perch_dir("nobody")));
    EXPECT_TRUE(perch_has_any_repo_history("p1", {"miss", "repo_b"}));
    EXPECT_FALSE(perch_has_any_repo_history("p1", {"miss", "also_miss"}));
    EXPECT_FALSE(perch_has_any_repo_history("p1", {}));

    // Not a complete perch record: the history alone decides.
    make_perch("partial", R"({"project_history":["x",1]})");
    // Unlike the append, which leaves a history with a number in it alone, membership still finds
    // x among the strings; a history that is a string, not an array, holds nothing.
    EXPECT_TRUE(perch_has_repo_history("partial", "x"));
    make_perch("nonarray", R"({"project_history":"x"})");
    EXPECT_FALSE(perch_has_repo_history("nonarray", "x"));
}
