/*
 * Ignores SIGPIPE, so writes to closed pipes fail instead of killing the process.
 */
#include <csignal>

#include "common/startup.hpp"

namespace common::startup {

void prepare_standard_streams() { std::signal(SIGPIPE, SIG_IGN); }

std::vector<std::string> arguments(int argc, char** argv) { return {argv, argv + argc}; }

}  // namespace common::startup
