// The perch walk against what only POSIX folders can hold: FIFOs, device links and names that
// are not UTF-8.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "state/perch_record.hpp"
#include "state/perches.hpp"
#include "support/perch_fixture.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using perchtest::make_perch;
using perchtest::record_text;
using state::perch_record::RecordError;

// A record that is a FIFO or a link to a device is unreadable, never a hang or a huge read.
TEST(PerchWalkPosix, FifoAndDeviceRecordsAreUnreadable) {
    testsupport::TempHome home;
    fs::create_directories(home.zibery() / "fifo");
    ASSERT_EQ(::mkfifo((home.zibery() / "fifo" / "info.json").c_str(), 0600), 0);
    fs::create_directories(home.zibery() / "device");
    fs::create_symlink("/dev/zero", home.zibery() / "device" / "info.json");

    const auto walked = state::perches::walk_in(home.zibery());
    ASSERT_TRUE(walked.has_value());
    ASSERT_EQ(walked->size(), 2u);
    for (const auto& p : *walked) {
        SCOPED_TRACE(p.name);
        EXPECT_FALSE(p.ready);
        EXPECT_FALSE(p.online());
        ASSERT_FALSE(p.record.has_value());
        EXPECT_EQ(p.record.error().kind, RecordError::Unreadable);
    }
    EXPECT_EQ(walked->at(1).name, "fifo");
    EXPECT_EQ(walked->at(1).record.error().message, "not a regular file");
}

// A folder whose name is not UTF-8 is walked but never addressed or listed.
TEST(PerchWalkPosix, NameThatIsNotUtf8IsNotAddressable) {
    testsupport::TempHome home;
    make_perch({.id = "ok"});
    testsupport::write_file(home.zibery() / "odd\xff" / "info.json", record_text({.id = "odd"}));
    const auto listed = state::perches::enumerate_perches();
    ASSERT_TRUE(listed.has_value()) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->at(0).first, "ok");
    const auto walked = state::perches::walk_in(home.zibery());
    ASSERT_TRUE(walked.has_value());
    ASSERT_EQ(walked->size(), 2u);
    EXPECT_EQ(walked->at(0).name, "odd\xff");  // sorted by name
    EXPECT_FALSE(walked->at(0).addressable());
    EXPECT_TRUE(walked->at(1).addressable());
}

}  // namespace
