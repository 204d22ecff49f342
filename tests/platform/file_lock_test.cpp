#include "platform/file_lock.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/env.hpp"
#include "platform/file_io.hpp"
#include "platform/self_exe.hpp"
#include "platform/spawn.hpp"
#include "support/lock_probe.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using platform::file_lock::FileLock;
using testsupport::lock_is_free;

TEST(FileLock, HeldUntilTheLastOwnerGoesAndTheLockFileStays) {
    testsupport::TempDir dir;
    const fs::path file = dir.path() / "alarms.json";
    const fs::path lock_file = dir.path() / "alarms.json.lock";
    {
        // Only the lock file is created; the guarded file never is, as the end of the test
        // confirms.
        auto lock = FileLock::beside(file);
        ASSERT_TRUE(lock) << lock.error();
        EXPECT_FALSE(lock_is_free(lock_file));
        // Moving hands the lock over without letting go of it.
        std::optional<FileLock> moved(std::move(*lock));
        EXPECT_FALSE(lock_is_free(lock_file));
        auto other = FileLock::beside(dir.path() / "other.json");
        ASSERT_TRUE(other);
        *other = std::move(*moved);
        moved.reset();
        EXPECT_FALSE(lock_is_free(lock_file));
        EXPECT_TRUE(lock_is_free(dir.path() / "other.json.lock"));
    }
    // Once the last owner is destroyed the lock is free, but the lock file is left in place.
    EXPECT_TRUE(lock_is_free(lock_file));
    EXPECT_TRUE(fs::exists(lock_file));
    EXPECT_FALSE(fs::exists(file));
}

TEST(FileLock, TryTakesAFreeLockAndAnswersNothingWhileAnotherHoldsIt) {
    testsupport::TempDir dir;
    const fs::path file = dir.path() / "run";
    {
        // The outer result fails only on errors; an empty inner optional means another holder has
        // the lock.
        auto first = FileLock::try_beside(file);
        ASSERT_TRUE(first) << first.error();
        ASSERT_TRUE(first->has_value());
        // A second try from the same process sees the lock as taken, so it excludes other holders
        // here as well as in other processes.
        const auto second = FileLock::try_beside(file);
        ASSERT_TRUE(second) << second.error();
        EXPECT_FALSE(second->has_value());
    }
    auto again = FileLock::try_beside(file);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->has_value());
    // A missing folder is an error, not the same as the lock being taken.
    EXPECT_FALSE(FileLock::try_beside(dir.path() / "missing" / "run"));
}

TEST(FileLock, AMissingFolderIsAnError) {
    testsupport::TempDir dir;
    const auto lock = FileLock::beside(dir.path() / "missing" / "x.json");
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error(), "No such file or directory");
}

// One read-modify-write of a decimal counter file under the lock.
void add_one_under_the_lock(const fs::path& counter) {
    const auto lock = FileLock::beside(counter);
    ASSERT_TRUE(lock) << lock.error();
    // A counter that does not exist yet counts as 0.
    const std::string text = platform::file_io::read_file(counter).value_or("0");
    long n = 0;
    std::from_chars(text.data(), text.data() + text.size(), n);
    // The write happens before lock is destroyed at return, so no other worker reads between the
    // read and the write.
    ASSERT_TRUE(platform::file_io::atomic_write_string(counter, std::to_string(n + 1)));
}

constexpr int kRounds = 150;

// The other side of the test below: runs only inside the child processes it starts.
TEST(FileLockChild, AddsToTheCounterUnderTheLock) {
    // Only the parent test sets this variable, so in an ordinary run the child test skips.
    const auto counter = platform::env::get("ZIB_TEST_LOCK_COUNTER");
    if (!counter) GTEST_SKIP() << "runs only as the child of CountsOfSeveralProcessesAddUp";
    for (int i = 0; i < kRounds; ++i) add_one_under_the_lock(fs::path(*counter));
}

// Processes and threads that increment one counter under the lock lose no increment.
TEST(FileLock, CountsOfSeveralProcessesAndThreadsAddUp) {
    testsupport::TempDir dir;
    const fs::path counter = dir.path() / "counter";
    const auto self = platform::self_exe::path();
    ASSERT_TRUE(self);
    // Set in this process so the children started below can find the counter.
    testsupport::ScopedEnv env("ZIB_TEST_LOCK_COUNTER", counter.string());
    constexpr int kChildren = 2, kThreads = 2;
    std::vector<std::thread> workers;
    std::vector<int> exit_codes(kChildren, -1);
    for (int c = 0; c < kChildren; ++c)
        workers.emplace_back([&, c] {
            // Each child runs this binary restricted to the child test, which exits 0 only if all
            // its rounds passed.
            const auto run = platform::spawn::run_capture(
                {.program = self->string(),
                 .args = {"--gtest_filter=FileLockChild.AddsToTheCounterUnderTheLock"}});
            // A failed spawn leaves -1, which the comparison below reports.
            if (run) exit_codes[c] = run->exit_code;
        });
    for (int t = 0; t < kThreads; ++t)
        workers.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) add_one_under_the_lock(counter);
        });
    for (auto& w : workers) w.join();
    EXPECT_EQ(exit_codes, std::vector<int>(kChildren, 0));
    // With 2 children and 2 threads at 150 rounds each, every increment kept gives 4 × 150 = 600.
    EXPECT_EQ(platform::file_io::read_file(counter),
              std::to_string((kChildren + kThreads) * kRounds));
}

}  // namespace
