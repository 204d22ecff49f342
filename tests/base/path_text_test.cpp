/*
 * Checks that from_utf8 and to_utf8 carry names beyond ASCII into file system paths and back. It
 * creates a file for each name in a temporary directory, writes and reads it through
 * platform::file_io, and compares the directory listing with the names used.
 */
#include "base/path_text.hpp"

#include <gtest/gtest.h>

#include <set>

#include "platform/file_io.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using base::path_text::from_utf8;
using base::path_text::to_utf8;

// Names beyond ASCII survive the trip text -> path -> file system -> listing -> text.
TEST(PathText, NamesBeyondAsciiRoundTripThroughTheFileSystem) {
    testsupport::TempDir dir;
    const std::set<std::string> names = {"plain", "caf\xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac",
                                         "crab \xf0\x9f\xa6\x80",
                                         "\xc3\x9c"
                                         "ber-ordner"};
    for (const std::string& name : names) {
        const fs::path file = dir.path() / from_utf8(name);
        EXPECT_EQ(to_utf8(file.filename()), name);
        ASSERT_TRUE(platform::file_io::atomic_write_string(file, name)) << name;
        EXPECT_EQ(platform::file_io::read_file(file), name);
    }
    std::set<std::string> listed;
    for (const auto& entry : fs::directory_iterator(dir.path()))
        listed.insert(to_utf8(entry.path().filename()));
    // The listing must equal the set exactly, so atomic_write_string may leave no extra entries
    // behind in the directory.
    EXPECT_EQ(listed, names);
    // A folder named beyond ASCII holds files like any other.
    const fs::path folder = dir.path() / from_utf8("h\xc3\xb6me \xe2\x9c\x93");
    fs::create_directories(folder / "zibery");
    // The folder path goes through to_utf8 and back before use, so this passes only if that round
    // trip names the same folder.
    EXPECT_TRUE(fs::is_directory(from_utf8(to_utf8(folder)) / "zibery"));
}

}  // namespace
