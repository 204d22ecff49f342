// The context history: one real git repository in a fresh state home.
#include "live/history.hpp"

#include <gtest/gtest.h>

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
    // A known identity and none of the machine's own git settings.
    ScopedEnv global{"GIT_CONFIG_GLOBAL", "/dev/null"};
    ScopedEnv system{"GIT_CONFIG_NOSYSTEM", "1"};
    ScopedEnv an{"GIT_AUTHOR_NAME", "t"}, ae{"GIT_AUTHOR_EMAIL", "t@example.invalid"};
    ScopedEnv cn{"GIT_COMMITTER_NAME", "t"}, ce{"GIT_COMMITTER_EMAIL", "t@example.invalid"};

    void SetUp() override {
        const std::string_view name =
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
        if (name != "WithoutGitAnOnlineSelfIsToldByItsPsyche")
            ZIB_SKIP_ON_WINDOWS(testsupport::kNoGitUnderWine);
    }

    fs::path dir() const { return state::zibery::psyche_dir(); }

    std::string git(const std::vector<std::string>& args) {
        auto out = platform::spawn::run_capture({.program = "git", .args = args, .cwd = dir()});
        return out ? out->std_out : "";
    }
    // Subjects, newest first.
    std::string subjects() { return git({"log", "--format=%s"}); }
    std::string tag_target(const std::string& tag) { return git({"rev-list", "-n", "1", tag}); }
    std::string head() { return git({"rev-parse", "HEAD"}); }
    void record(const std::string& id, const std::string& text) {
        write_file(dir() / (id + ".md"), text);
        git_audit_commit(dir(), id);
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

    // Nothing changed: no commit, nothing reported.
    git_audit_commit(dir(), "alpha");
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
    git_audit_commit(dir(), "alpha");
    EXPECT_EQ(git({"show", "--name-only", "--format=", "HEAD"}),
              "alpha-memformat.xml\nalpha.log\n");
}

TEST_F(History, RecordGenerationWritesTheStatusAndCommits) {
    write_file(dir() / "alpha.md", "## Status\nx\n");
    record_generation("alpha", 2, "alpha-psyche-1-09-15");
    const auto status = read_psyche_status("alpha");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->generation, 2u);
    EXPECT_EQ(status->session_name, "alpha-psyche-1-09-15");
    EXPECT_FALSE(status->last_started.empty());
    EXPECT_EQ(subjects(), "alpha g2 #1\n");
}

TEST_F(History, WithoutGitAnOnlineSelfIsToldByItsPsyche) {
    testsupport::TempDir empty_path;
    ScopedEnv path{"PATH", empty_path.path().string()};
    write_file(dir() / "alpha.md", "x\n");

    git_audit_commit(dir(), "beta");  // offline Self: nothing sent
    EXPECT_FALSE(fs::exists(home.zibery() / "beta"));

    perchtest::make_perch({.id = "alpha"});
    git_audit_commit(dir(), "alpha");
    EXPECT_FALSE(fs::exists(dir() / ".git"));
    const auto rows = state::spool::peek_all("alpha", home.zibery());
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].from_id, "alpha-psyche");
    EXPECT_EQ((*rows)[0].body, kMissingGitWarning);
    EXPECT_EQ(kMissingGitWarning.size(), 122u);
}

}  // namespace
