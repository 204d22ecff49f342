#include <windows.h>

#include "common/file_lock.hpp"
#include "common/this_process.hpp"

namespace common::file_lock {

std::expected<FileLock, std::string> FileLock::beside(const std::filesystem::path& file) {
    const std::filesystem::path lock_path(file.native() + L".lock");
    // Shared for reading and writing: the lock, not the open, is what excludes other holders.
    const HANDLE h = ::CreateFileW(lock_path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(this_process::last_error_text());
    // One byte at the start, exclusively, waiting for the holder; an empty file can be locked
    // beyond its end.
    OVERLAPPED at{};
    if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at)) {
        std::string err = this_process::last_error_text();
        ::CloseHandle(h);
        return std::unexpected(std::move(err));
    }
    return FileLock(reinterpret_cast<std::intptr_t>(h));
}

// Closing the handle releases the lock.
void FileLock::release(std::intptr_t handle) { ::CloseHandle(reinterpret_cast<HANDLE>(handle)); }

}  // namespace common::file_lock
