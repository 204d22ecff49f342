#include "platform/folder_watch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/wake.hpp"
#include "support/platform_skip.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using platform::folder_watch::FolderWatch;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

bool has_token(const std::vector<int>& tokens, int token) {
    return std::find(tokens.begin(), tokens.end(), token) != tokens.end();
}

// Waits (20 s at most) until the watch has a change to report, and takes it.
std::vector<int> await_change(FolderWatch& watch) {
    const auto waitables = watch.waitables();
    platform::wake::wait(waitables, Clock::now() + 20s);
    return watch.take();
}

// Both kinds of watch a Linux process can get: its own inotify instance, or, once the user's
// instances are spent, the signal-driven kind. (Windows has one kind.)
class FolderWatches : public ::testing::TestWithParam<bool> {
  protected:
    FolderWatch make() const { return GetParam() ? FolderWatch::signal_driven() : FolderWatch(); }
};
INSTANTIATE_TEST_SUITE_P(Kinds, FolderWatches, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "SignalDriven" : "Own"; });

// Every way an entry can change wakes the watch of that entry's name; on Linux, which names
// the entry, the watch of another name stays quiet (Windows names nothing: any change counts).
TEST_P(FolderWatches, EachKindOfChangeOfAWatchedNameIsReported) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> change;
    };
    const std::vector<Case> cases = {
        {"created", [](const fs::path& f) { testsupport::write_file(f, ""); }},
        {"rewritten", [](const fs::path& f) { testsupport::write_file(f, "again"); }},
        {"removed", [](const fs::path& f) { fs::remove(f); }},
        {"renamed in",
         [](const fs::path& f) {
             testsupport::write_file(f.parent_path() / "elsewhere.tmp", "x");
             fs::rename(f.parent_path() / "elsewhere.tmp", f);
         }},
    };
    testsupport::TempDir dir;
    FolderWatch watch = make();
    ASSERT_TRUE(watch.active());
    const auto mine = watch.add(dir.path(), {"mine"});
    const auto other = watch.add(dir.path(), {"other"});
    ASSERT_TRUE(mine && other);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.change(dir.path() / "mine");
        const auto fired = await_change(watch);
        EXPECT_TRUE(has_token(fired, *mine));
#ifndef _WIN32
        EXPECT_FALSE(has_token(fired, *other));
#endif
    }
}

TEST_P(FolderWatches, QuietWithoutChangesAndAfterRemoval) {
    testsupport::TempDir dir;
    FolderWatch watch = make();
    const auto token = watch.add(dir.path(), {});
    ASSERT_TRUE(token);
    const auto waitables = watch.waitables();
    EXPECT_FALSE(platform::wake::wait(waitables, Clock::now()).has_value());
    EXPECT_TRUE(watch.take().empty());

    watch.remove(*token);
    EXPECT_FALSE(watch.watching(*token));
    testsupport::write_file(dir.path() / "late", "x");
    EXPECT_TRUE(watch.take().empty());
}

// A folder that goes is reported once more, and its watch ends: the caller watches it again
// once it is back.
TEST_P(FolderWatches, AFolderThatGoesIsReportedAndNoLongerWatched) {
    ZIB_SKIP_ON_WINDOWS(
        "a watched folder cannot go on Windows: the watch's handle keeps it, pending deletion, "
        "until the watch ends");
    testsupport::TempDir dir;
    const fs::path folder = dir.path() / "perch";
    fs::create_directories(folder);
    testsupport::write_file(folder / "ready", "");
    FolderWatch watch = make();
    const auto token = watch.add(folder, {"ready"});
    ASSERT_TRUE(token);
    fs::remove_all(folder);
    std::vector<int> fired;
    for (int i = 0; i < 10 && watch.watching(*token); ++i) {
        const auto more = await_change(watch);
        fired.insert(fired.end(), more.begin(), more.end());
    }
    EXPECT_TRUE(has_token(fired, *token));
    EXPECT_FALSE(watch.watching(*token));
    EXPECT_FALSE(watch.add(folder, {"ready"}).has_value()) << "a missing folder is not watched";
}

TEST(Wake, AProcessEndIsAWaitableOfItsOwn) {
    testsupport::BackgroundProcess child({TEST_CHILD_BINARY, "sleep:60000"});
    auto ended = platform::wake::process_end(static_cast<std::uint32_t>(child.pid()));
    ASSERT_TRUE(ended.has_value());
    const platform::wake::Waitable w = ended->waitable();
    EXPECT_FALSE(platform::wake::wait({&w, 1}, Clock::now()).has_value()) << "still running";
    child.signal(9);
    EXPECT_EQ(platform::wake::wait({&w, 1}, Clock::now() + 20s), std::optional<std::size_t>(0));
    child.wait(20000);

    EXPECT_FALSE(platform::wake::process_end(0).has_value());
}

}  // namespace
