// Perch records only POSIX can make (a FIFO, a link to a device) and output only POSIX can
// refuse (/dev/full), through the built binary.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/perch_fixture.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::run_zib;

class BadRecordsPosix : public ::testing::Test {
  protected:
    testsupport::TempHome home;
};

TEST_F(BadRecordsPosix, RecordsThatAreNoFilesAreSkippedWithoutBlocking) {
    ASSERT_EQ(run_zib({"setup", "good"}).exit_code, 0);
    fs::create_directories(home.zibery() / "fifo");
    ASSERT_EQ(::mkfifo((home.zibery() / "fifo" / "info.json").c_str(), 0600), 0);
    testsupport::write_file(home.zibery() / "fifo" / "ready", "");
    fs::create_directories(home.zibery() / "zero");
    fs::create_symlink("/dev/zero", home.zibery() / "zero" / "info.json");
    testsupport::write_file(home.zibery() / "zero" / "ready", "");

    const auto listed = run_zib({"list", "--all"});
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_NE(listed.out.find("good"), std::string::npos);
    EXPECT_EQ(listed.out.find("fifo"), std::string::npos);
    EXPECT_EQ(listed.out.find("zero"), std::string::npos);

    const auto doctor = run_zib({"doctor"});
    EXPECT_EQ(doctor.exit_code, 1);
    for (const auto& [id, why] :
         {std::pair{"fifo", "not a regular file"}, std::pair{"zero", "a symbolic link"}})
        EXPECT_NE(
            doctor.out.find(std::string("PROBLEM: perch ") + id + ": its record " +
                            (home.zibery() / id / "info.json").string() + " is unreadable: " + why),
            std::string::npos)
            << doctor.out;
    for (const auto& argv : std::vector<std::vector<std::string>>{
             {"list-working"}, {"whoami"}, {"stop", "--all"}, {"cleanup-session", "x"}})
        EXPECT_NE(run_zib(argv).exit_code, -1) << argv[0];
}

// Whatever a command prints, it has not answered until the answer is written: a short answer
// that fails at the end, and a long one that fails on its way, fail the command alike.
TEST_F(BadRecordsPosix, CommandsThatCannotWriteFail) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    const auto expect_failure = [](const std::string& args) {
        const auto r = testsupport::run({"/bin/sh", "-c", "exec \"$0\" " + args + " >/dev/full",
                                         testsupport::zib_binary().string()});
        EXPECT_EQ(r.exit_code, 1) << args << ": " << r.err;
        const auto said = r.err.find("Cannot write to standard output: No space left on device");
        EXPECT_NE(said, std::string::npos) << args << ": " << r.err;
        EXPECT_EQ(r.err.find("Cannot write", said + 1), std::string::npos) << "said once: " << r.err;
    };
    ASSERT_EQ(run_zib({"setup", "good"}).exit_code, 0);
    testsupport::write_file(home.home() / "psyches" / "tracked" / "good.md", "## Status\nfine\n");
    for (const std::string args :
         {"list --all", "list", "live list", "live list --all", "live list-psyches",
          "live pick-spec", "live pick-spec --resolve good", "live psyche-download good",
          "live pulse-wait 0", "live stop --all", "list-working"})
        expect_failure(args);

    // Listings far longer than what the output holds back before writing.
    for (int i = 0; i < 120; ++i)
        perchtest::make_perch(
            {.id = "agent-with-a-long-name-" + std::to_string(i), .state = "live", .pid = "\"BUSY\""});
    for (const std::string args : {"list", "list --all", "live list", "live list-psyches"})
        expect_failure(args);
}

}  // namespace
