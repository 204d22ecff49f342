#pragma once
// A table-driven reader of the command line: words in, matches or a display out.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "cli/grammar.hpp"
#include "cli/matches.hpp"

namespace cli {

// A parse that ends without a command to run, with the text to show.
struct ParseOutcome {
    enum class Kind { Help, Version, UsageError };
    Kind kind = Kind::UsageError;
    std::string text;  // complete, ending in a line end

    // Help and version go to standard output with 0; usage errors to standard error with 64.
    int exit_status() const;
    bool to_stderr() const { return kind == Kind::UsageError; }
};

// Reads `words` (program name first, never interpreted) against `root`. Fails with the help
// display (-h, --help, `help`, no word at all, a command level with nothing after it), the
// version display (-V/--version at the root) or a usage error naming the offending argument.
std::expected<Matches, ParseOutcome> parse_matches(const Command& root,
                                                   const std::vector<std::string>& words);

// The help of the command at `path` (names below the root, e.g. {"live", "start"}).
std::string render_help(const Command& root, const std::vector<std::string>& path);

// A usage error with `message`, the usage line of the command at `path` and where to get help.
// `tip` (may be empty) is shown as one extra line, e.g. a suggestion.
std::string render_usage_error(const Command& root, const std::vector<std::string>& path,
                               std::string_view message, std::string_view tip = {});

// The nearest of `candidates` to `word` when it is a near miss, else empty.
std::string nearest_name(std::string_view word, const std::vector<std::string>& candidates);

}  // namespace cli
