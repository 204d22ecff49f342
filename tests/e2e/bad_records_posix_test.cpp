// Perch records only POSIX can make (a FIFO, a link to a device), through the built binary.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::run_zib;

// Each test gets a fresh temporary home from the fixture, where setup and the records below are
// written.
class BadRecordsPosix : public ::testing::Test {
  protected:
    testsupport::TempHome home;
};

TEST_F(BadRecordsPosix, RecordsThatAreNoFilesAreSkippedWithoutBlocking) {
    ASSERT_EQ(run_zib({"setup", "good"}).exit_code, 0);
    // Each bad perch gets a ready marker like a good one, so only its record differs, and a FIFO
    // opened for reading would block until a writer came.
    fs::create_directories(home.zibery() / "fifo");
    ASSERT_EQ(::mkfifo((home.zibery() / "fifo" / "info.json").c_str(), 0600), 0);
    testsupport::write_file(home.zibery() / "fifo" / "ready", "");
    fs::create_directories(home.zibery() / "zero");
    // Read through the link, /dev/zero never reaches end of file.
    fs::create_symlink("/dev/zero", home.zibery() / "zero" / "info.json");
    testsupport::write_file(home.zibery() / "zero" / "ready", "");

    // The listing skips both bad perches but still shows the good one.
    const auto listed = run_zib({"list", "--all"});
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_NE(listed.out.find("good"), std::string::npos);
    EXPECT_EQ(listed.out.find("fifo"), std::string::npos);
    EXPECT_EQ(listed.out.find("zero"), std::string::npos);

    // Doctor exits 1 and gives each bad record its own reason.
    const auto doctor = run_zib({"doctor"});
    EXPECT_EQ(doctor.exit_code, 1);
    for (const auto& [id, why] :
         {std::pair{"fifo", "not a regular file"}, std::pair{"zero", "a symbolic link"}})
        EXPECT_NE(
            doctor.out.find(std::string("PROBLEM: perch ") + id + ": its record " +
                            (home.zibery() / id / "info.json").string() + " is unreadable: " + why),
            std::string::npos)
            << doctor.out;
    // The other commands need only end: an exit code of -1 is what these tests read as a command
    // that died.
    for (const auto& argv : std::vector<std::vector<std::string>>{
             {"list-working"}, {"whoami"}, {"stop", "--all"}, {"cleanup-session", "x"}})
        EXPECT_NE(run_zib(argv).exit_code, -1) << argv[0];
}

}  // namespace
