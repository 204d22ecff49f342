// POSIX stand-ins for the process questions of common::types.
#include <signal.h>

#include <cerrno>
#include <climits>

#include "common/types.hpp"

namespace common::types {

bool is_process_alive(std::uint32_t pid) {
    // 0 and values above INT_MAX would reach process groups through kill().
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
    if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
    return errno == EPERM;
}

}  // namespace common::types
