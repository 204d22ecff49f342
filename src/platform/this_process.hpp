#pragma once
// This process as the rest of the program sees it: its id, the last system error in words, and
// the platform it was built for.
#include <cstdint>
#include <expected>
#include <string>

namespace platform::this_process {

// The descriptor of standard input for platform::file_io::read_fd, on every platform.
inline constexpr int kStdinFd = 0;

// This process's id.
std::uint32_t pid();

// The text of a system error code (errno on POSIX, GetLastError on Windows). Windows codes
// with a standard meaning read as on POSIX ("No such file or directory"), so messages and the
// tests that check them are the same on both.
std::string error_text(unsigned long code);

// error_text of the calling thread's last system error.
std::string last_error_text();

}  // namespace platform::this_process

namespace platform {

enum class Platform { Windows, Posix };
// The platform this program was built for.
Platform this_platform();

}  // namespace platform
