// Files a project hands us (drop files, the agent-ids file), read through the built binary: only
// as plain files of the project's own, never through a link, never waiting on a FIFO, never
// without a limit; and the hooks that read them never block.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "state/zibery.hpp"
#include "support/perch_fixture.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::BackgroundProcess;
using testsupport::read_file;
using testsupport::write_file;

// A generous bound for a command that, done right, ends at once.
constexpr int kEnds = 30000;

class ProjectFiles : public ::testing::Test {
  protected:
    testsupport::TempHome home;
    testsupport::TempDir tmp;
    fs::path project = tmp.path() / "proj";
    fs::path outside = tmp.path() / "outside";

    void SetUp() override {
        fs::create_directories(project / ".claude");
        write_file(outside / "secret", "the secret");
    }
    testsupport::RunOptions in_project(std::string stdin_text = "") const {
        return {.stdin_text = std::move(stdin_text),
                .env = {{"ZIB_SESSION_ID", std::nullopt},
                        {"ZIB_SKIP_RESUME", std::nullopt},
                        {"CLAUDE_ENV_FILE", std::nullopt},
                        {"CLAUDE_CODE_TEAM_NAME", std::nullopt}},
                .cwd = project};
    }
    // Runs zib in the project; fails the test when it does not end in time.
    testsupport::RunResult run(const std::vector<std::string>& args, std::string stdin_text = "") {
        std::vector<std::string> argv{testsupport::zib_binary().string()};
        argv.insert(argv.end(), args.begin(), args.end());
        BackgroundProcess p(argv, in_project(std::move(stdin_text)));
        const auto code = p.wait(kEnds);
        EXPECT_TRUE(code.has_value()) << args[0] << " did not end";
        return {.exit_code = code.value_or(-1), .out = p.rest_of_output(), .err = p.err()};
    }
    fs::path context_file(const std::string& id) const {
        return home.home() / "psyches" / "tracked" / (id + ".md");
    }
};

TEST_F(ProjectFiles, ADropFileLinkedOutOfTheProjectIsNeitherPrintedNorKept) {
    const fs::path drop = project / ".claude" / "t-commune.md";
    fs::create_symlink(outside / "secret", drop);
    const auto r = run({"live", "psyche-download", "t"});
    EXPECT_EQ(r.out.find("the secret"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(context_file("t")) &&
                 read_file(context_file("t")).find("the secret") != std::string::npos);
    EXPECT_TRUE(fs::is_symlink(drop));
    EXPECT_EQ(read_file(outside / "secret"), "the secret");
}

TEST_F(ProjectFiles, AFifoDropFileHoldsNeitherTheDownloadNorTheSessionStart) {
    ASSERT_EQ(::mkfifo((project / ".claude" / "t-commune.md").c_str(), 0600), 0);
    write_file(project / ".claude" / "t-signoff.md", "last words");
    // A live Self of this session, so that session start folds its pending drops in.
    perchtest::make_perch({.id = "t", .state = "live", .pid = "\"BUSY\""});
    const auto download = run({"live", "psyche-download", "t"});
    EXPECT_NE(download.out.find("last words"), std::string::npos) << download.err;
    const auto start = run({"plugin-session-start"}, R"({"source":"startup"})");
    EXPECT_EQ(start.exit_code, 0) << start.err;
    EXPECT_NE(start.out.find("<zib-active-perch id=\"t\""), std::string::npos) << start.out;
}

TEST_F(ProjectFiles, AnAgentIdsFileThatIsADeviceReadsAsEmptyAndIsLeftAlone) {
    const fs::path ids = project / ".claude" / "LIVE_AGENT_IDS.json";
    fs::create_symlink("/dev/zero", ids);
    const auto spec = run({"live", "pick-spec"});
    EXPECT_EQ(spec.exit_code, 0) << spec.err;
    EXPECT_EQ(spec.out.rfind("{", 0), 0u) << spec.out;
    // The session start's auto-pick reads it too; a live Self's re-attach would stamp it.
    perchtest::make_perch({.id = "u", .state = "live", .pid = "\"BUSY\""});
    const auto start = run({"plugin-session-start"}, R"({"source":"startup"})");
    EXPECT_EQ(start.exit_code, 0) << start.err;
    EXPECT_TRUE(fs::is_symlink(ids));
}

}  // namespace
