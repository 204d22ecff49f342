#include <windows.h>

#include "platform/file_lock.hpp"
#include "platform/this_process.hpp"

namespace platform::file_lock {

namespace {

// The locked handle of "<file>.lock"; nothing (no error) when `wait` is false and it is held.
std::expected<HANDLE, std::string> lock_beside(const std::filesystem::path& file, bool wait) {
    const std::filesystem::path lock_path(file.native() + L".lock");
    // Shared for reading and writing: the lock, not the open, is what excludes other holders.
    const HANDLE h = ::CreateFileW(lock_path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return std::unexpected(platform::this_process::last_error_text());
    // One byte at the start, exclusively; an empty file can be locked beyond its end.
    OVERLAPPED at{};
    const DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
    if (!::LockFileEx(h, flags, 0, 1, 0, &at)) {
        const DWORD code = ::GetLastError();
        std::string err = platform::this_process::last_error_text();
        ::CloseHandle(h);
        if (!wait && code == ERROR_LOCK_VIOLATION) return nullptr;
        return std::unexpected(std::move(err));
    }
    return h;
}

}  // namespace

std::expected<FileLock, std::string> FileLock::beside(const std::filesystem::path& file) {
    const auto h = lock_beside(file, true);
    if (!h) return std::unexpected(h.error());
    return FileLock(reinterpret_cast<std::intptr_t>(*h));
}

std::expected<std::optional<FileLock>, std::string> FileLock::try_beside(
    const std::filesystem::path& file) {
    const auto h = lock_beside(file, false);
    if (!h) return std::unexpected(h.error());
    if (*h == nullptr) return std::optional<FileLock>();
    return std::optional<FileLock>(FileLock(reinterpret_cast<std::intptr_t>(*h)));
}

// Closing the handle releases the lock.
void FileLock::release(std::intptr_t handle) { ::CloseHandle(reinterpret_cast<HANDLE>(handle)); }

}  // namespace platform::file_lock
