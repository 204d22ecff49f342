#pragma once
// The one way this program serialises read-modify-write cycles of a shared file between
// processes: an exclusive advisory lock on a companion lock file, held for one cycle.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace platform::file_lock {

class FileLock {
  public:
    // Locks "<file>.lock" beside `file`, creating the lock file when missing, and waits for
    // the current holder to let go (flock on POSIX, LockFileEx on Windows). The folder must exist.
    // The lock file is never removed: removing it would let two writers hold locks on two different
    // files of one name.
    static std::expected<FileLock, std::string> beside(const std::filesystem::path& file);
    // The same without waiting: nothing when another holder has the lock now.
    static std::expected<std::optional<FileLock>, std::string> try_beside(
        const std::filesystem::path& file);

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();  // releases the lock

  private:
    // A descriptor on POSIX, a HANDLE on Windows; -1 for none on both.
    explicit FileLock(std::intptr_t handle) : handle_(handle) {}
    static void release(std::intptr_t handle);
    std::intptr_t handle_ = -1;
};

}  // namespace platform::file_lock
