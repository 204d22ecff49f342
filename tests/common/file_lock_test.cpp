/*
 * Tests a lock taken on a ".lock" file beside a given path. The lock moves between owners without
 * ever being let go, and it ends only when the last owner is destroyed. The lock file stays
 * afterwards, and the guarded file itself is never created. try_beside returns an empty value
 * instead of waiting while another holder has the lock. A missing folder is reported as an error
 * with the system's text. lock_is_free probes from a fresh open file description, which flock
 * treats as a separate owner even within this process.
 */
#include "common/file_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using common::file_lock::FileLock;

// Whether another open file description could take the lock now (never waits).
bool lock_is_free(const fs::path& lock_file) {
    // Opened without O_CREAT: a missing lock file counts as not free, and the probe never creates
    // one.
    const int fd = ::open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    // errno is saved before close, which could overwrite it.
    const int err = errno;
    ::close(fd);
    // Any failure other than contention fails the test, so a broken probe cannot pass for a held
    // lock.
    EXPECT_TRUE(free || err == EWOULDBLOCK);
    return free;
}

TEST(FileLock, HeldUntilTheLastOwnerGoesAndTheLockFileStays) {
    testsupport::TempDir dir;
    const fs::path file = dir.path() / "alarms.json";
    const fs::path lock_file = dir.path() / "alarms.json.lock";
    {
        auto lock = FileLock::beside(file);
        ASSERT_TRUE(lock) << lock.error();
        EXPECT_FALSE(lock_is_free(lock_file));
        // Moving hands the lock over without letting go of it.
        std::optional<FileLock> moved(std::move(*lock));
        EXPECT_FALSE(lock_is_free(lock_file));
        auto other = FileLock::beside(dir.path() / "other.json");
        ASSERT_TRUE(other);
        *other = std::move(*moved);
        // Destroying the emptied optional must not release the lock that other now owns.
        moved.reset();
        EXPECT_FALSE(lock_is_free(lock_file));
        EXPECT_TRUE(lock_is_free(dir.path() / "other.json.lock"));
    }
    EXPECT_TRUE(lock_is_free(lock_file));
    EXPECT_TRUE(fs::exists(lock_file));
    EXPECT_FALSE(fs::exists(file));
}

TEST(FileLock, TryTakesAFreeLockAndAnswersNothingWhileAnotherHoldsIt) {
    testsupport::TempDir dir;
    const fs::path file = dir.path() / "run";
    {
        auto first = FileLock::try_beside(file);
        ASSERT_TRUE(first) << first.error();
        ASSERT_TRUE(first->has_value());
        // Probed through its own descriptor, the busy lock is a success holding no lock, not an
        // error.
        const auto second = FileLock::try_beside(file);
        ASSERT_TRUE(second) << second.error();
        EXPECT_FALSE(second->has_value());
    }
    auto again = FileLock::try_beside(file);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->has_value());
    // A missing folder is an error for try_beside too, kept apart from the busy case.
    EXPECT_FALSE(FileLock::try_beside(dir.path() / "missing" / "run"));
}

TEST(FileLock, AMissingFolderIsAnError) {
    testsupport::TempDir dir;
    const auto lock = FileLock::beside(dir.path() / "missing" / "x.json");
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error(), "No such file or directory");
}

}  // namespace
