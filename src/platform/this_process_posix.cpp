#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/file_io.hpp"
#include "platform/this_process.hpp"
#include "state/zibery.hpp"

namespace platform::this_process {

std::uint32_t pid() { return static_cast<std::uint32_t>(::getpid()); }

std::expected<std::string, std::string> read_stdin() { return platform::file_io::read_fd(STDIN_FILENO); }

std::string error_text(unsigned long code) { return std::strerror(static_cast<int>(code)); }

std::string last_error_text() { return error_text(static_cast<unsigned long>(errno)); }

}  // namespace platform::this_process

namespace state::zibery {

Platform this_platform() { return Platform::Posix; }

}  // namespace state::zibery
