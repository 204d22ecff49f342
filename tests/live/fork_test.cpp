/*
 * Tests live::fork::fork_files_only and the `zib live fork` command, each in a throwaway state
 * home. Each test puts context (.md), memformat and log files in the tracked psyche folder, and
 * sometimes a perch record, then forks and checks what was copied or why it was refused. The table
 * test checks that every refusal leaves the folder listing and another agent's file unchanged, and
 * fixes which refusal wins when several apply. The command tests run the real binary: a refusal
 * goes to standard error, and a successful fork starts the new agent against fake agent programs
 * that exit at once.
 */
#include "live/fork.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "state/zibery.hpp"
#include "support/platform_skip.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::TempHome;
using testsupport::write_file;

namespace {

// The tracked psyche folder of whichever TempHome is current, so each call follows the home the
// test made.
fs::path tracked() { return state::zibery::psyche_dir(); }

// Sorted so that a before and after snapshot compare equal whatever order the directory iterator
// yields.
std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TEST(ForkFilesOnly, RefusalsComeInOrderAndChangeNothing) {
    struct Case {
        std::string name;
        std::string src, new_id;
        std::string expected;  // the whole refusal
    };
    // The source id only has to be a valid agent id of up to 64 characters, while the new id is
    // held to 57, because 64 minus the 7 characters of "-psyche" is 57.
    const std::string rule = "must match [A-Za-z0-9_-]{1,64}";
    // The new agent is started: its id must leave room for its psyche's.
    const std::string live_rule =
        "must match [A-Za-z0-9_-]{1,57} (a live agent's id leaves room for its psyche's "
        "\"-psyche\")";
    // Sixty characters is a valid agent id but over the 57 allowed to a live one, so it tests the
    // stricter rule alone.
    const std::string no_room(60, 'n');
    // The cases fix the precedence: "a.b" twice gives INVALID_SRC rather than INVALID_FORK, so the
    // source is validated before the ids are compared, and ghost to taken gives COLLISION rather
    // than NO_CONTEXT, so an occupied new id is found before a missing source.
    const Case cases[] = {
        {"same id", "src", "src", "INVALID_FORK:src src and new_id must differ"},
        {"no source context", "ghost", "new3",
         "NO_CONTEXT:ghost (no ghost.md in psyches/tracked/ — nothing to fork)"},
        {"bad new id", "src", "../escape",
         "INVALID_NEW_ID:../escape (invalid agent_id '../escape': " + live_rule + ")"},
        {"new id with no room for its psyche", "src", no_room,
         "INVALID_NEW_ID:" + no_room + " (invalid agent_id '" + no_room + "': " + live_rule + ")"},
        {"bad source", "../etc/passwd", "new4",
         "INVALID_SRC:../etc/passwd (invalid agent_id '../etc/passwd': " + rule + ")"},
        {"both bad and equal", "a.b", "a.b",
         "INVALID_SRC:a.b (invalid agent_id 'a.b': " + rule + ")"},
        {"empty new id", "src", "", "INVALID_NEW_ID: (invalid agent_id '': " + live_rule + ")"},
        {"new id has a perch", "src", "taken",
         "COLLISION:taken already has a perch (use a different new_id)"},
        {"perch beats missing source", "ghost", "taken",
         "COLLISION:taken already has a perch (use a different new_id)"},
        {"new id has a context file", "src", "old-md",
         "COLLISION:old-md already has context files in psyches/tracked/ (use a different "
         "new_id)"},
        {"new id has a memformat file", "src", "old-mem",
         "COLLISION:old-mem already has context files in psyches/tracked/ (use a different "
         "new_id)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh home per case, so nothing one refusal might have written can affect the next
        // case.
        TempHome home;
        write_file(tracked() / "src.md", "source context\n");
        write_file(tracked() / "old-md.md", "earlier agent\n");
        // A memformat file alone is enough to make old-mem collide, even without old-mem.md.
        write_file(tracked() / "old-mem-memformat.xml", "<memformat/>");
        // A perch record for "taken" is what makes COLLISION; a bare perch folder is not enough,
        // as the next test shows.
        write_file(state::zibery::info_file("taken"), "{}");
        // Snapshot taken after seeding, so the check below covers the fork's own writes only.
        const auto before = listing(tracked());

        const auto r = live::fork::fork_files_only(c.src, c.new_id);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.expected);
        EXPECT_EQ(listing(tracked()), before);
        EXPECT_EQ(read_file(tracked() / "old-md.md"), "earlier agent\n");
    }
}

// Only the .md and -memformat.xml files are copied: the log stays behind, the source is kept, and
// no perch record is made for the new id.
TEST(ForkFilesOnly, CopiesContextAndMemformat) {
    TempHome home;
    const std::string ctx = "ctx body\n";
    const std::string mem = "<memformat>x</memformat>";
    write_file(tracked() / "src1.md", ctx);
    write_file(tracked() / "src1-memformat.xml", mem);
    write_file(tracked() / "src1.log", "log");
    // A perch folder without a record is no collision.
    fs::create_directories(state::zibery::perch_dir("new1"));

    ASSERT_TRUE(live::fork::fork_files_only("src1", "new1"));
    EXPECT_EQ(read_file(tracked() / "new1.md"), ctx);
    EXPECT_EQ(read_file(tracked() / "new1-memformat.xml"), mem);
    EXPECT_EQ(read_file(tracked() / "src1.md"), ctx);
    EXPECT_FALSE(fs::exists(tracked() / "new1.log"));
    EXPECT_FALSE(fs::exists(state::zibery::info_file("new1")));
}

TEST(ForkFilesOnly, MissingMemformatIsNotCreated) {
    TempHome home;
    write_file(tracked() / "src2.md", "ctx\n");
    // With no source memformat, the fork still succeeds and creates no empty companion file.
    ASSERT_TRUE(live::fork::fork_files_only("src2", "new2"));
    EXPECT_TRUE(fs::exists(tracked() / "new2.md"));
    EXPECT_FALSE(fs::exists(tracked() / "new2-memformat.xml"));
}

TEST(ForkFilesOnly, FailedMemformatCopyOnlyWarns) {
    TempHome home;
    write_file(tracked() / "src.md", "ctx\n");
    // A directory in the memformat file's place exists but cannot be copied as a file, which
    // forces the copy to fail.
    fs::create_directories(tracked() / "src-memformat.xml");  // present, but cannot be copied
    testing::internal::CaptureStderr();
    const auto r = live::fork::fork_files_only("src", "dst");
    const std::string err = testing::internal::GetCapturedStderr();
    // The context copy already succeeded, so a memformat failure only prints a one-line warning
    // and the result stays a success.
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read_file(tracked() / "dst.md"), "ctx\n");
    EXPECT_TRUE(err.starts_with("[fork] memformat copy failed (non-fatal): ")) << err;
    EXPECT_TRUE(err.ends_with("\n"));
}

TEST(ForkFilesOnly, FailedContextCopyIsReported) {
    TempHome home;
    // A directory named src.md makes the context copy fail; the error wraps the source, the target
    // and the reason in parentheses.
    fs::create_directories(tracked() / "src.md");
    write_file(tracked() / "src-memformat.xml", "<memformat/>");
    const auto r = live::fork::fork_files_only("src", "dst");
    ASSERT_FALSE(r);
    const std::string prefix = "COPY_FAILED:" + (tracked() / "src.md").string() + " -> " +
                               (tracked() / "dst.md").string() + " (";
    EXPECT_TRUE(r.error().starts_with(prefix)) << r.error();
    EXPECT_TRUE(r.error().ends_with(")"));
    // The memformat is not copied after a failed context copy.
    EXPECT_FALSE(fs::exists(tracked() / "dst-memformat.xml"));
}

TEST(ForkCommand, RefusalGoesToStandardErrorWithFailure) {
    TempHome home;
    const auto r = testsupport::run_zib({"live", "fork", "ghost", "new3"});
    // The CLI prints the same refusal text as the library on stderr, with a newline, and exits 1
    // with nothing on stdout.
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "NO_CONTEXT:ghost (no ghost.md in psyches/tracked/ — nothing to fork)\n");
}

TEST(ForkCommand, CopiesThenStartsTheNewAgentAsLiveStartWould) {
    ZIB_SKIP_ON_WINDOWS(testsupport::kNoFakeClaudeOnWindows);
    TempHome home;
    testsupport::TempDir tmp;
    // The new psyche finds a `claude` that fails at once, never a real one.
    const fs::path bin = tmp.path() / "bin";
    fs::create_directories(bin);
    // Both fake programs point at /bin/false and come first on PATH, and ZIB_SESSION_ID is removed
    // from the environment.
    fs::create_symlink("/bin/false", bin / "claude");
    fs::create_symlink("/bin/false", bin / "ccs");
    const fs::path project = tmp.path() / "proj";
    fs::create_directories(project);
    const testsupport::RunOptions opts{
        .env = {{"PATH", bin.string() + ":/usr/bin:/bin"}, {"ZIB_SESSION_ID", std::nullopt}},
        .cwd = project};

    write_file(tracked() / "src.md", "ctx\n");
    const auto r = testsupport::run_zib({"live", "fork", "src", "dst", "--period", "60"}, opts);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(tracked() / "dst.md"), "ctx\n");
    EXPECT_NE(r.out.find("Started dst (psyche dst-psyche"), std::string::npos) << r.out;
    // The wrapper pid file in the state home shows that the new agent was really started.
    EXPECT_TRUE(fs::exists(home.zibery() / ".psyche-wrapper-dst.pid"));

    // Stopping dst ends the started wrapper, so the test leaves no process behind.
    const auto stopped = testsupport::run_zib({"live", "stop", "dst"}, opts);
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
}
