#include <windows.h>

#include <system_error>

#include "platform/this_process.hpp"

namespace platform::this_process {

std::uint32_t pid() { return static_cast<std::uint32_t>(::GetCurrentProcessId()); }

std::string error_text(unsigned long code) {
    // The generic condition carries the POSIX wording; codes without one keep the system's.
    const std::error_code ec(static_cast<int>(code), std::system_category());
    return ec.default_error_condition().message();
}

std::string last_error_text() { return error_text(::GetLastError()); }

}  // namespace platform::this_process

namespace platform {

Platform this_platform() { return Platform::Windows; }

}  // namespace platform
