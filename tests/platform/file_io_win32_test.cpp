// Windows file semantics: devices, sharing, and replacing a file that a reader holds open.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>
#include <windows.h>

#include "platform/file_io.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace platform::file_io;

// The share flags decide whether other opens may read, write or delete (and so replace) the file
// while this handle stays open.
HANDLE open_reader(const fs::path& path, DWORD share) {
    return ::CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Rewinds and reads at most 64 bytes, enough for the short texts here; "?" marks a failed read.
std::string read_all(HANDLE h) {
    std::string out(64, '\0');
    DWORD got = 0;
    ::SetFilePointer(h, 0, nullptr, FILE_BEGIN);
    if (!::ReadFile(h, out.data(), static_cast<DWORD>(out.size()), &got, nullptr)) return "?";
    out.resize(got);
    return out;
}

// Counts folder entries so a test can show no temporary file was left next to the target.
std::size_t entries_in(const fs::path& dir) {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(dir), fs::directory_iterator{}));
}

// Detects Wine by the wine_get_version export in ntdll, for skipping tests that rely on
// Windows-only rename behaviour.
bool under_wine() {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// NUL is the Windows null device, refused under both link modes.
TEST(FileIoWindows, DevicesAreNotRegularFiles) {
    for (const auto links : {Links::Follow, Links::Refuse})
        EXPECT_EQ(read_regular_file("NUL", 16, links).error(), "not a regular file");
}

TEST(FileIoWindows, ReplacesATargetThatAReaderSharingDeletionHoldsOpen) {
    if (under_wine())
        GTEST_SKIP() << "Wine 8 has no POSIX-semantics rename (FileRenameInfoEx) and refuses to "
                        "replace a file that any handle holds open";
    testsupport::TempDir dir;
    const fs::path target = dir.path() / "cursor";
    ASSERT_TRUE(atomic_write_string(target, "old"));
    const HANDLE reader =
        open_reader(target, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(atomic_write_string(target, "new"));
    EXPECT_EQ(read_all(reader), "old");  // the reader keeps the file it opened
    EXPECT_EQ(read_file(target), "new");
    ::CloseHandle(reader);
    // After the reader closes, only the target is left: no temporary file and no trace of the
    // replaced one.
    EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(FileIoWindows, OurOwnReadersNeverBlockAReplacement) {
    testsupport::TempDir dir;
    const fs::path target = dir.path() / "record";
    ASSERT_TRUE(atomic_write_string(target, "1"));
    // read_file opens with every sharing mode: replacing between reads always works.
    for (const char* text : {"2", "3", "4"}) {
        // Each round reads, replaces and reads again, so a handle from an earlier read that was
        // still open would make the replacement fail.
        ASSERT_TRUE(read_file(target));
        ASSERT_TRUE(atomic_write_string(target, text));
        EXPECT_EQ(read_file(target), text);
    }
}

TEST(FileIoWindows, AReaderThatKeepsTheTargetLockedFailsTheWriteAndKeepsTheOldContent) {
    testsupport::TempDir dir;
    const fs::path target = dir.path() / "held";
    ASSERT_TRUE(atomic_write_string(target, "old"));
    // Without FILE_SHARE_DELETE the file cannot be replaced while this handle is open.
    const HANDLE reader = open_reader(target, FILE_SHARE_READ);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    // The handle is closed before the assertions so that an early return from a failed ASSERT
    // still releases it.
    const auto written = atomic_write_string(target, "new");
    ::CloseHandle(reader);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "Permission denied");
    EXPECT_EQ(read_file(target), "old");
    EXPECT_EQ(entries_in(dir.path()), 1u);  // no temporary left beside it
}

TEST(FileIoWindows, ReadFdIsBinary) {
    testsupport::TempDir dir;
    const fs::path file = dir.path() / "in";
    // The literal is split so that the hex escape \x1a does not absorb the "c"; six bytes in all.
    const std::string text(
        "a\r\nb\x1a"
        "c",
        6);
    ASSERT_TRUE(atomic_write_string(file, text));
    // _O_TEXT would turn CR LF into LF and stop at ctrl-Z on CRT reads, so read_fd must return all
    // six bytes regardless of the mode the descriptor was opened in.
    const int fd = ::_wopen(file.c_str(), _O_RDONLY | _O_TEXT);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read_fd(fd), text);
    ::_close(fd);
}

}  // namespace
