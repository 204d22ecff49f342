#include <windows.h>

#include <system_error>

#include "common/file_io.hpp"
#include "common/this_process.hpp"
#include "common/zibery.hpp"

namespace common::this_process {

std::uint32_t pid() { return static_cast<std::uint32_t>(::GetCurrentProcessId()); }

std::expected<std::string, std::string> read_stdin() { return file_io::read_fd(kStdinFd); }

std::string error_text(unsigned long code) {
    // The generic condition carries the POSIX wording; codes without one keep the system's.
    const std::error_code ec(static_cast<int>(code), std::system_category());
    return ec.default_error_condition().message();
}

std::string last_error_text() { return error_text(::GetLastError()); }

}  // namespace common::this_process

namespace common::zibery {

Platform this_platform() { return Platform::Windows; }

}  // namespace common::zibery
