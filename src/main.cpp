// zib: parse, dispatch, and turn a stop into exit status 1 (a fault of the program into 70).
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "cli/cli.hpp"
#include "cli/dispatch.hpp"
#include "platform/startup.hpp"

namespace {

// Prints a help, version or usage-error display; a display that cannot be written is a failure.
int show(const cli::ParseOutcome& outcome) {
    std::FILE* stream = outcome.to_stderr() ? stderr : stdout;
    const bool written =
        std::fwrite(outcome.text.data(), 1, outcome.text.size(), stream) == outcome.text.size() &&
        std::fflush(stream) == 0;
    if (!written) return outcome.to_stderr() ? outcome.exit_status() : 1;
    return outcome.exit_status();
}

}  // namespace

int main(int argc, char** argv) {
    platform::startup::prepare_standard_streams();
    const base::Ending ending = base::run_to_end([&] {
        std::vector<std::string> words = platform::startup::arguments(argc, argv);
        auto parsed = cli::Cli::parse_words(words);
        if (!parsed) return show(parsed.error());
        return cli::dispatch(std::move(*parsed));
    });
    if (ending.message) std::fprintf(stderr, "%s\n", ending.message->c_str());
    return ending.status;
}
