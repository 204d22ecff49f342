/*
 * Ignores SIGPIPE so broken-pipe writes fail with an error, and passes argv through unchanged.
 */
#include <csignal>

#include "platform/startup.hpp"

namespace platform::startup {

void prepare_standard_streams() { std::signal(SIGPIPE, SIG_IGN); }

std::vector<std::string> arguments(int argc, char** argv) { return {argv, argv + argc}; }

}  // namespace platform::startup
