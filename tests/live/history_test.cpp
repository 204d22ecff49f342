// The context history: one real git repository in a fresh state home.
#include "live/history.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "platform/spawn.hpp"
#include "state/psyche_status.hpp"
#include "state/spool.hpp"
#include "state/zibery.hpp"
#include "support/perch_fixture.hpp"
#include "support/platform_skip.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace live::history;
using namespace state::psyche_status;
using testsupport::ScopedEnv;
using testsupport::write_file;

class History : public ::testing::Test {
  protected:
    testsupport::TempHome home;
    // A user with no git settings at all, no identity included: the history brings its own.
    testsupport::TempDir user;
    ScopedEnv user_home{"HOME", user.path().string()};
    ScopedEnv xdg{"XDG_CONFIG_HOME", (user.path() / ".config").string()};

    void SetUp() override {
        const std::string_view name =
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
        if (name != "WithoutGitAnOnlineSelfIsToldByItsPsyche")
            ZIB_SKIP_ON_WINDOWS(testsupport::kNoGitUnderWine);
    }

    fs::path dir() const { return state::zibery::psyche_dir(); }

    std::string git(const std::vector<std::string>& args, const fs::path& in = {}) {
        auto out = platform::spawn::run_capture(
            {.program = "git", .args = args, .cwd = in.empty() ? dir() : in});
        return out ? out->std_out : "";
    }
    // A hook every git of this user runs (core.hooksPath in the user's settings).
    void user_hook(const std::string& name, const std::string& script) {
        const fs::path hooks = user.path() / "hooks";
        write_file(hooks / name, "#!/bin/sh\n" + script);
        fs::permissions(hooks / name, fs::perms::owner_all);
        write_file(user.path() / ".gitconfig", "[core]\n\thooksPath = " + hooks.string() + "\n");
    }
    // Subjects, newest first.
    std::string subjects() { return git({"log", "--format=%s"}); }
    std::string tag_target(const std::string& tag) { return git({"rev-list", "-n", "1", tag}); }
    std::string head() { return git({"rev-parse", "HEAD"}); }
    void record(const std::string& id, const std::string& text) {
        write_file(dir() / (id + ".md"), text);
        ASSERT_EQ(git_audit_commit(dir(), id), Recorded::Committed);
    }
};

TEST_F(History, CommitsAreNumberedWithinTheGenerationAndTheTagStays) {
    ASSERT_TRUE(write_psyche_status("alpha", {3, "alpha-psyche-3-00-00", "t"}));
    record("alpha", "one\n");
    EXPECT_TRUE(fs::is_directory(dir() / ".git"));
    EXPECT_EQ(subjects(), "alpha g3 #1\n");
    const std::string first = head();
    EXPECT_EQ(tag_target("alpha-gen-3"), first);

    record("alpha", "two\n");
    EXPECT_EQ(subjects(), "alpha g3 #2\nalpha g3 #1\n");
    EXPECT_EQ(tag_target("alpha-gen-3"), first);

    // Nothing changed: no commit, nothing to report.
    EXPECT_EQ(git_audit_commit(dir(), "alpha"), Recorded::Unchanged);
    EXPECT_EQ(subjects(), "alpha g3 #2\nalpha g3 #1\n");

    // A new generation starts again at #1 with a tag of its own.
    ASSERT_TRUE(write_psyche_status("alpha", {4, "alpha-psyche-4-00-00", "t"}));
    record("alpha", "three\n");
    EXPECT_EQ(subjects().substr(0, 12), "alpha g4 #1\n");
    EXPECT_EQ(tag_target("alpha-gen-4"), head());
}

TEST_F(History, WithoutStatusTheGenerationIsOne) {
    record("alpha", "x\n");
    EXPECT_EQ(subjects(), "alpha g1 #1\n");
    EXPECT_FALSE(tag_target("alpha-gen-1").empty());
}

TEST_F(History, EachAgentCommitsOnlyItsOwnFilesAndCountsOnlyItsOwnCommits) {
    // "ba g1 #" holds "a g1 #": an unanchored count would number a's first commit #3.
    record("ba", "1\n");
    record("ba", "2\n");
    // Another agent's change left staged is not swept into a's commit.
    write_file(dir() / "other.md", "staged\n");
    git({"add", "--", "other.md"});
    record("a", "x\n");
    EXPECT_EQ(subjects(), "a g1 #1\nba g1 #2\nba g1 #1\n");
    EXPECT_EQ(git({"show", "--name-only", "--format=", "HEAD"}), "a.md\n");
    EXPECT_EQ(git({"diff", "--cached", "--name-only"}), "other.md\n");
}

TEST_F(History, CompanionAndLogAreRecordedWhenPresent) {
    record("alpha", "x\n");
    EXPECT_EQ(git({"show", "--name-only", "--format=", "HEAD"}), "alpha.md\n");
    write_file(dir() / "alpha-memformat.xml", "<m/>\n");
    write_file(dir() / "alpha.log", "log\n");
    EXPECT_EQ(git_audit_commit(dir(), "alpha"), Recorded::Committed);
    EXPECT_EQ(git({"show", "--name-only", "--format=", "HEAD"}),
              "alpha-memformat.xml\nalpha.log\n");
}

TEST_F(History, RecordGenerationWritesTheStatusAndCommits) {
    write_file(dir() / "alpha.md", "## Status\nx\n");
    EXPECT_EQ(record_generation("alpha", 2, "alpha-psyche-1-09-15"), Recorded::Committed);
    const auto status = read_psyche_status("alpha");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->generation, 2u);
    EXPECT_EQ(status->session_name, "alpha-psyche-1-09-15");
    EXPECT_FALSE(status->last_started.empty());
    EXPECT_EQ(subjects(), "alpha g2 #1\n");
}

TEST_F(History, ItsOwnIdentityWhateverTheUserConfigured) {
    record("alpha", "x\n");
    EXPECT_EQ(git({"log", "-1", "--format=%an <%ae> / %cn <%ce>"}),
              "zib <zib@localhost> / zib <zib@localhost>\n");
}

// The caller's GIT_* variables name another repository, index or work tree: none is used,
// none is written.
TEST_F(History, TheCallersGitVariablesNeverSteerIt) {
    testsupport::TempDir other;
    ASSERT_TRUE(platform::spawn::run_capture(
        {.program = "git", .args = {"init", "--quiet", other.path().string()}}));
    const auto before = testsupport::tree(other.path() / ".git");
    {
        ScopedEnv git_dir{"GIT_DIR", (other.path() / ".git").string()};
        ScopedEnv work_tree{"GIT_WORK_TREE", other.path().string()};
        ScopedEnv index{"GIT_INDEX_FILE", (other.path() / "stray-index").string()};
        record("t", "mine\n");
    }
    EXPECT_EQ(testsupport::tree(other.path() / ".git"), before);
    EXPECT_FALSE(fs::exists(other.path() / "stray-index"));
    EXPECT_FALSE(fs::exists(other.path() / "t.md"));
    EXPECT_EQ(subjects(), "t g1 #1\n");
    EXPECT_FALSE(tag_target("t-gen-1").empty());
}

TEST_F(History, ARecordingThatFailsSaysWhy) {
    record("alpha", "x\n");
    // The branch locked, as another git would hold it: the commit cannot move it.
    std::string branch = git({"symbolic-ref", "HEAD"});
    ASSERT_TRUE(branch.ends_with("\n"));
    branch.pop_back();
    write_file(dir() / ".git" / (branch + ".lock"), "");
    write_file(dir() / "alpha.md", "y\n");
    const auto r = git_audit_commit(dir(), "alpha");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("git commit: ")) << r.error();
    EXPECT_NE(r.error().find(branch + ".lock"), std::string::npos) << r.error();
    EXPECT_EQ(subjects(), "alpha g1 #1\n");
}

// The user's hooks are not the history's: none of them runs, not one that refuses the commit
// nor one that never ends.
TEST_F(History, TheUsersHooksNeverRun) {
    user_hook("pre-commit", "touch \"$0.ran\"\nexec sleep 600\n");
    for (const char* hook : {"prepare-commit-msg", "commit-msg", "post-commit", "post-index-change",
                             "reference-transaction"}) {
        write_file(user.path() / "hooks" / hook, "#!/bin/sh\ntouch \"$0.ran\"\nexit 1\n");
        fs::permissions(user.path() / "hooks" / hook, fs::perms::owner_all);
    }
    record("alpha", "x\n");
    EXPECT_EQ(subjects(), "alpha g1 #1\n");
    EXPECT_FALSE(tag_target("alpha-gen-1").empty());
    for (const auto& entry : fs::directory_iterator(user.path() / "hooks"))
        EXPECT_FALSE(entry.path().extension() == ".ran") << entry.path();
}

// Signing is for the user's own commits: a history commit is never signed, so a gpg that fails
// (or a key that asks for its passphrase) holds no recording up.
TEST_F(History, CommitsAreNeverSigned) {
    write_file(user.path() / "gpg", "#!/bin/sh\ntouch \"$0.ran\"\nexit 1\n");
    fs::permissions(user.path() / "gpg", fs::perms::owner_all);
    write_file(user.path() / ".gitconfig", "[commit]\n\tgpgSign = true\n[gpg]\n\tprogram = " +
                                               (user.path() / "gpg").string() + "\n");
    record("alpha", "x\n");
    EXPECT_EQ(subjects(), "alpha g1 #1\n");
    EXPECT_FALSE(fs::exists(user.path() / "gpg.ran"));
}

// A git that never ends holds no recording up for long; the command it left half-done (its
// index lock) does not stop the next one.
TEST_F(History, AHangingGitIsEndedAndItsLockDoesNotOutliveIt) {
#ifdef _WIN32
    GTEST_SKIP() << "a FIFO";
#else
    record("alpha", "x\n");
    // git reads its index from a FIFO that nobody writes: it waits for ever.
    const fs::path index = dir() / ".git" / "index";
    fs::rename(index, dir() / ".git" / "index.kept");
    ASSERT_EQ(::mkfifo(index.c_str(), 0600), 0);
    write_file(dir() / "alpha.md", "y\n");
    const auto r = git_audit_commit(dir(), "alpha", std::chrono::seconds(1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "git add: git ran past its time limit and was ended");
    EXPECT_TRUE(fs::exists(dir() / ".git" / "index.lock"));

    fs::remove(index);
    fs::rename(dir() / ".git" / "index.kept", index);
    EXPECT_EQ(git_audit_commit(dir(), "alpha"), Recorded::Committed);
    EXPECT_EQ(subjects(), "alpha g1 #2\nalpha g1 #1\n");
    EXPECT_FALSE(fs::exists(dir() / ".git" / "index.lock"));
#endif
}

TEST_F(History, AStaleIndexLockIsCleared) {
    record("alpha", "one\n");
    const fs::path lock = dir() / ".git" / "index.lock";
    write_file(lock, "");
    fs::last_write_time(lock, fs::file_time_type::clock::now() - std::chrono::hours(1));
    record("alpha", "two\n");
    EXPECT_EQ(subjects(), "alpha g1 #2\nalpha g1 #1\n");
}

// git refuses `git tag -foo-gen-1`; the tag is made all the same.
TEST_F(History, AnIdBeginningWithADashGetsItsTag) {
    record("-dash", "x\n");
    EXPECT_EQ(subjects(), "-dash g1 #1\n");
    EXPECT_EQ(tag_target("refs/tags/-dash-gen-1"), head());
    EXPECT_EQ(git({"tag", "-l", "--", "-dash-gen-*"}), "-dash-gen-1\n");
}

TEST_F(History, WithoutGitAnOnlineSelfIsToldByItsPsyche) {
    testsupport::TempDir empty_path;
    ScopedEnv path{"PATH", empty_path.path().string()};
    write_file(dir() / "alpha.md", "x\n");

    EXPECT_EQ(git_audit_commit(dir(), "beta"), Recorded::NoGit);  // offline Self: nothing sent
    EXPECT_FALSE(fs::exists(home.zibery() / "beta"));

    perchtest::make_perch({.id = "alpha"});
    EXPECT_EQ(git_audit_commit(dir(), "alpha"), Recorded::NoGit);
    EXPECT_FALSE(fs::exists(dir() / ".git"));
    const auto rows = state::spool::peek_all("alpha", home.zibery());
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].from_id, "alpha-psyche");
    EXPECT_EQ((*rows)[0].body, kMissingGitWarning);
    EXPECT_EQ(kMissingGitWarning.size(), 122u);
}

}  // namespace
