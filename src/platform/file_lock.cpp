/*
 * Move and destruction of a FileLock: a moved-from lock holds -1, so only one object releases a
 * handle.
 */
#include "platform/file_lock.hpp"

#include <utility>

namespace platform::file_lock {

FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        // Releases the lock held before taking the other's.
        if (handle_ != -1) release(handle_);
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

FileLock::~FileLock() {
    if (handle_ != -1) release(handle_);
}

}  // namespace platform::file_lock
