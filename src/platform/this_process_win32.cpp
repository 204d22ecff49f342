#include <windows.h>

#include <system_error>

#include "platform/file_io.hpp"
#include "platform/this_process.hpp"
#include "state/zibery.hpp"

namespace platform::this_process {

std::uint32_t pid() { return static_cast<std::uint32_t>(::GetCurrentProcessId()); }

std::expected<std::string, std::string> read_stdin() { return platform::file_io::read_fd(kStdinFd); }

std::string error_text(unsigned long code) {
    // The generic condition carries the POSIX wording; codes without one keep the system's.
    const std::error_code ec(static_cast<int>(code), std::system_category());
    return ec.default_error_condition().message();
}

std::string last_error_text() { return error_text(::GetLastError()); }

}  // namespace platform::this_process

namespace state::zibery {

Platform this_platform() { return Platform::Windows; }

}  // namespace state::zibery
