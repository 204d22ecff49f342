/*
 * Checks the file_io behaviour meant to be the same on every platform: error texts, byte-exact
 * round trips, appending on its own line, emptying in place and modification times. Each test
 * works in its own TempDir, writes with atomic_write_string or the support helpers, and reads back
 * with read_file or read_regular_file. Failures come back as results carrying an error string,
 * which the tests compare word for word.
 */
#include "platform/file_io.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace platform::file_io;

// Errors carry the POSIX wording on Windows as well, so callers can compare or show them the same
// way everywhere.
TEST(FileIo, ErrorsReadAlikeOnEveryPlatform) {
    testsupport::TempDir dir;
    fs::create_directories(dir.path() / "folder");
    const fs::path missing = dir.path() / "missing";
    EXPECT_EQ(read_file(missing).error(), "No such file or directory");
    EXPECT_EQ(read_regular_file(missing, 16, Links::Follow).error(), "No such file or directory");
    EXPECT_EQ(read_regular_file(missing, 16, Links::Refuse).error(), "No such file or directory");
    EXPECT_EQ(read_file(dir.path() / "folder").error(), "Is a directory");
    EXPECT_EQ(flush_to_disk(missing).error(), "No such file or directory");
    // atomic_write_string does not create missing parent folders.
    EXPECT_EQ(atomic_write_string(dir.path() / "nowhere" / "x", "1").error(),
              "No such file or directory");
}

TEST(FileIo, BytesStayExactlyAsWritten) {
    testsupport::TempDir dir;
    const fs::path file = dir.path() / "bytes";
    // The explicit length of 27 keeps the embedded NUL and the "nul" after it; CR LF and the
    // ctrl-Z byte 0x1a would change under any text-mode translation.
    const std::string text("line\r\nnext\nctrl-z \x1a end\0nul", 27);
    ASSERT_TRUE(atomic_write_string(file, text));
    EXPECT_EQ(read_file(file), text);
    // A limit equal to the size is accepted; one byte less gives "larger than 26 bytes".
    EXPECT_EQ(read_regular_file(file, text.size(), Links::Refuse), text);
    EXPECT_EQ(read_regular_file(file, text.size() - 1, Links::Refuse).error(),
              "larger than " + std::to_string(text.size() - 1) + " bytes");
    EXPECT_TRUE(flush_to_disk(file));
}

TEST(FileIo, AppendStartsItsOwnLineWhenAsked) {
    testsupport::TempDir dir;
    const fs::path file = dir.path() / "env";
    struct Case {
        std::optional<std::string> before;
        bool own_line;
        std::string after;
    };
    // With own_line set, a newline is added only when the file exists, is not empty and lacks a
    // final newline; a missing file is created. Without own_line, "x" directly takes the text:
    // "xA=1\n".
    for (const Case& c : {Case{std::nullopt, true, "A=1\n"}, Case{"", true, "A=1\n"},
                          Case{"OTHER=1", true, "OTHER=1\nA=1\n"},
                          Case{"OTHER=1\n", true, "OTHER=1\nA=1\n"}, Case{"x", false, "xA=1\n"}}) {
        // Removed first so each case starts from its own before state, or from no file at all.
        fs::remove(file);
        if (c.before) testsupport::write_file(file, *c.before);
        ASSERT_TRUE(append_file(file, "A=1\n", Links::Refuse, c.own_line)) << c.after;
        EXPECT_EQ(read_file(file), c.after);
    }
    EXPECT_FALSE(append_file(dir.path() / "nowhere" / "x", "1", Links::Refuse));
}

// empty_file creates a missing file, truncates an existing one and fails on a folder.
TEST(FileIo, EmptyFileCreatesOrEmptiesInPlace) {
    testsupport::TempDir dir;
    const fs::path file = dir.path() / "marker";
    ASSERT_TRUE(empty_file(file));
    EXPECT_EQ(read_file(file), "");
    testsupport::write_file(file, "something");
    ASSERT_TRUE(empty_file(file));
    EXPECT_EQ(read_file(file), "");
    fs::create_directories(dir.path() / "folder");
    EXPECT_FALSE(empty_file(dir.path() / "folder"));
}

TEST(FileIo, ModificationTimeInUnixSeconds) {
    testsupport::TempDir dir;
    const fs::path file = dir.path() / "stamp";
    ASSERT_TRUE(atomic_write_string(file, "x"));
    // 1713600000 s plus 700 ms must come back as 1713600000: the fraction is dropped, not rounded
    // up to 1713600001.
    const auto at = fs::file_time_type::clock::from_sys(
        std::chrono::sys_seconds(std::chrono::seconds(1713600000)) +
        std::chrono::milliseconds(700));
    fs::last_write_time(file, at);
    EXPECT_EQ(mtime_epoch(file), 1713600000);
    EXPECT_EQ(mtime_epoch(dir.path() / "missing"), std::nullopt);
}

}  // namespace
