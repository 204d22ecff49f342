/*
 * POSIX process queries: the id from getpid, error text from strerror, and the last error taken
 * from errno.
 */
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/this_process.hpp"

namespace platform::this_process {

std::uint32_t pid() { return static_cast<std::uint32_t>(::getpid()); }

std::string error_text(unsigned long code) { return std::strerror(static_cast<int>(code)); }

std::string last_error_text() { return error_text(static_cast<unsigned long>(errno)); }

}  // namespace platform::this_process

namespace platform {

Platform this_platform() { return Platform::Posix; }

}  // namespace platform
