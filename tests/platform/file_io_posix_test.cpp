// FIFOs, devices and symbolic links as POSIX has them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/file_io.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using platform::file_io::read_regular_file;

TEST(ReadRegularFile, OnlyRegularFilesWithinTheLimit) {
    testsupport::TempDir dir;
    const fs::path exact = dir.path() / "exact", over = dir.path() / "over";
    testsupport::write_file(exact, std::string(16, 'a'));
    testsupport::write_file(over, std::string(17, 'a'));
    fs::create_directories(dir.path() / "folder");
    ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
    fs::create_symlink(exact, dir.path() / "link");
    fs::create_symlink("/dev/zero", dir.path() / "zero");

    EXPECT_EQ(read_regular_file(exact, 16), std::string(16, 'a'));
    EXPECT_EQ(read_regular_file(dir.path() / "link", 16), std::string(16, 'a'));
    EXPECT_EQ(read_regular_file(over, 16).error(), "larger than 16 bytes");
    EXPECT_EQ(read_regular_file(dir.path() / "fifo", 16).error(), "not a regular file");
    EXPECT_EQ(read_regular_file(dir.path() / "zero", 16).error(), "not a regular file");
    EXPECT_FALSE(read_regular_file(dir.path() / "folder", 16).has_value());
    EXPECT_EQ(read_regular_file(dir.path() / "missing", 16).error(), "No such file or directory");
}

}  // namespace
