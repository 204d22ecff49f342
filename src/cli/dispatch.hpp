#pragma once
// Hands a parsed command line to the one handler of its command.
#include "cli/cli.hpp"

namespace cli {

// Runs the handler of `cli.command` and returns its outcome as the exit status. A `Cli`
// without a command (never produced by the parser) is a usage error.
int dispatch(Cli&& cli);

}  // namespace cli
