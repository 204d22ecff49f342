// FIFOs, devices and symbolic links as POSIX has them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/file_io.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace platform::file_io;

// The failure's reason, or "" for a success.
template <typename Result>
std::string why(const Result& result) {
    // Serves read results and write results alike, since it needs only the bool test and error().
    return result ? std::string() : result.error();
}

// With a limit of 16, exact at 16 bytes is read, while over at 17 bytes fails and its reason names
// the limit.
TEST(ReadRegularFile, OnlyRegularFilesWithinTheLimit) {
    testsupport::TempDir dir;
    const fs::path exact = dir.path() / "exact", over = dir.path() / "over";
    testsupport::write_file(exact, std::string(16, 'a'));
    testsupport::write_file(over, std::string(17, 'a'));
    fs::create_directories(dir.path() / "folder");
    // A FIFO, a link to /dev/zero (a device whose reads never end) and a folder give three kinds
    // of entry that are not regular files.
    ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
    fs::create_symlink(exact, dir.path() / "link");
    fs::create_symlink("/dev/zero", dir.path() / "zero");

    struct Case {
        const char* name;
        Links links;
        // A leading "!" marks an expected failure; the rest is the exact reason text.
        std::string want;  // the text, or "!" and the reason
    };
    // Under Links::Refuse a link is refused as a link before its target is judged: zero gives "a
    // symbolic link" with Refuse but "not a regular file" with Follow.
    const Case cases[] = {
        {"exact", Links::Refuse, std::string(16, 'a')},
        {"link", Links::Follow, std::string(16, 'a')},
        {"link", Links::Refuse, "!a symbolic link"},
        {"over", Links::Follow, "!larger than 16 bytes"},
        {"fifo", Links::Follow, "!not a regular file"},
        {"zero", Links::Follow, "!not a regular file"},
        {"zero", Links::Refuse, "!a symbolic link"},
        {"folder", Links::Follow, "!not a regular file"},
        {"missing", Links::Refuse, "!No such file or directory"},
    };
    for (const auto& c : cases) {
        // value_or("!") makes an unexpected failure show up as "!", which never equals expected
        // text.
        const auto got = read_regular_file(dir.path() / c.name, 16, c.links);
        if (c.want.starts_with("!"))
            EXPECT_EQ(why(got), c.want.substr(1)) << c.name;
        else
            EXPECT_EQ(got.value_or("!"), c.want) << c.name;
    }
}

TEST(ReadRegularFile, BelowAFolderNoPartMayBeALink) {
    testsupport::TempDir dir;
    const fs::path project = dir.path() / "project", outside = dir.path() / "outside";
    testsupport::write_file(project / ".claude" / "t-commune.md", "own");
    testsupport::write_file(outside / "secret", "secret");
    testsupport::write_file(outside / ".claude" / "t-commune.md", "theirs");
    // t-signoff.md sits inside .claude but is a link to a file outside the project.
    fs::create_symlink(outside / "secret", project / ".claude" / "t-signoff.md");
    ASSERT_EQ(::mkfifo((project / ".claude" / "t-fifo.md").c_str(), 0600), 0);
    fs::create_directory_symlink(project, dir.path() / "project-link");
    fs::create_directory_symlink(outside, dir.path() / "linked");
    fs::create_directory_symlink(outside / ".claude", dir.path() / "linked-claude");

    using R = std::pair<fs::path, fs::path>;
    // The escaping cases are refused as not below the folder, although ../outside/secret exists
    // and /etc/passwd usually does.
    const std::vector<std::pair<R, std::string>> cases = {
        {{project, ".claude/t-commune.md"}, "own"},
        // The folder itself may be reached through a link.
        {{dir.path() / "project-link", ".claude/t-commune.md"}, "own"},
        {{project, ".claude/t-signoff.md"}, "!a symbolic link"},
        {{project, ".claude/t-fifo.md"}, "!not a regular file"},
        {{project, ".claude/missing.md"}, "!No such file or directory"},
        {{project, "../outside/secret"}, "!not a path below the folder"},
        {{project, "/etc/passwd"}, "!not a path below the folder"},
    };
    for (const auto& [at, want] : cases) {
        const auto got = read_regular_file_below(at.first, at.second, 64);
        if (want.starts_with("!"))
            EXPECT_EQ(why(got), want.substr(1)) << at.second;
        else
            EXPECT_EQ(got.value_or("!"), want) << at.second;
    }
    // A `.claude` that is a link is refused, wherever it leads.
    fs::remove_all(project / ".claude");
    // outside/.claude holds a t-commune.md with "theirs", so a read that followed this link would
    // succeed; it must fail instead.
    fs::create_directory_symlink(outside / ".claude", project / ".claude");
    EXPECT_EQ(why(read_regular_file_below(project, ".claude/t-commune.md", 64)), "a symbolic link");
}

TEST(EmptyFile, NeverThroughALinkAndNeverBlocking) {
    testsupport::TempDir dir;
    testsupport::write_file(dir.path() / "precious", "keep me");
    fs::create_symlink(dir.path() / "precious", dir.path() / "marker");
    ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(why(empty_file(dir.path() / "marker")), "a symbolic link");
    // ENXIO is what POSIX open reports for a write-only, non-blocking open of a FIFO with no
    // reader; getting it back shows the call returned rather than waiting for a reader.
    EXPECT_EQ(why(empty_file(dir.path() / "fifo")), "No such device or address");
    EXPECT_EQ(why(append_file(dir.path() / "marker", "x", Links::Refuse)), "a symbolic link");
    EXPECT_EQ(testsupport::read_file(dir.path() / "precious"), "keep me");
    // Links::Follow writes through the link, so the target gains the "!" while marker stays a
    // link.
    ASSERT_TRUE(append_file(dir.path() / "marker", "!", Links::Follow));
    EXPECT_EQ(testsupport::read_file(dir.path() / "precious"), "keep me!");
}

}  // namespace
