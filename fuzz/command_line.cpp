// The command line: the input is the words after the program name, separated by NUL bytes.
// Every word list either parses into one command or ends in a help, version or usage display,
// and never stops the program.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> words{"zib"};
    std::size_t start = 0;
    while (start <= input.size() && words.size() < 64) {
        const auto end = input.find('\0', start);
        words.emplace_back(input.substr(start, end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    const auto parsed = cli::Cli::parse_words(words);
    if (!parsed) {
        FUZZ_CHECK(!parsed.error().text.empty());
        FUZZ_CHECK(parsed.error().text.back() == '\n');
        return 0;
    }
    if (parsed->command) {
        FUZZ_CHECK(!cli::command_words(*parsed->command).empty());
        FUZZ_CHECK(!cli::to_debug_string(*parsed).empty());
    }
    return 0;
}
