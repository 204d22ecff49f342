// The slash commands' texts as Claude reads them: every command they give parses, an id that
// begins with "-" included, and the streaming poll's watch outlives the Monitor tool's limit.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path kCommands = fs::path(ZIB_SOURCE_DIR) / "plugin" / "commands";

// The command as the shell hands it over: words split at blanks, quotes taken off.
std::vector<std::string> shell_words(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == ' ') {
            if (in_word) words.push_back(std::move(word));
            word.clear();
            in_word = false;
        } else if (c == '\'' || c == '"') {
            const auto close = line.find(c, i + 1);
            word += line.substr(i + 1, close - i - 1);
            i = close;
            in_word = true;
        } else {
            word += c;
            in_word = true;
        }
    }
    if (in_word) words.push_back(std::move(word));
    return words;
}

// The line with every id Claude fills in given as one that begins with "-".
std::string with_dash_ids(std::string line) {
    line = std::regex_replace(line, std::regex(R"(\$ARGUMENTS|\bNEW_ID\b)"), "-p");
    return std::regex_replace(line, std::regex(R"(\b(ID|SOURCE|NAME)\b|<[a-z]+>)"), "-q");
}

// Every command of one file, in fenced blocks or inline code, that runs the program.
std::vector<std::string> zib_commands(const std::string& text) {
    std::vector<std::string> out;
    const std::regex command(R"re("\$ZIB"[^`\n]*)re");
    for (std::sregex_iterator it(text.begin(), text.end(), command), end; it != end; ++it)
        out.push_back(it->str());
    return out;
}

TEST(PluginCommands, EveryCommandTakesAnIdThatBeginsWithADash) {
    for (const char* name : {"listen.md", "listen-stop.md", "live.md", "live-stop.md"}) {
        const auto commands = zib_commands(testsupport::read_file(kCommands / name));
        std::size_t with_ids = 0;
        for (const auto& text : commands) {
            const std::string line = with_dash_ids(text);
            auto words = shell_words(line);
            ASSERT_EQ(words.at(0), "$ZIB") << line;
            words[0] = "zib";
            const auto parsed = cli::Cli::parse_words(words);
            ASSERT_TRUE(parsed && parsed->command) << name << ": " << line << "\n"
                                                   << (parsed ? "no command" : parsed.error().text);
            if (line == text) continue;  // no id in it (whoami, pick-spec)
            ++with_ids;
            const std::string fields = cli::to_debug_string(*parsed->command);
            EXPECT_TRUE(fields.find("\"-p\"") != std::string::npos ||
                        fields.find("\"-q\"") != std::string::npos)
                << name << ": " << line << " gave " << fields;
        }
        EXPECT_GT(with_ids, 0u) << name;
    }
}

// Claude Code ends a Monitor watch at its time limit (at most 10 minutes); the texts give the
// limit and have Claude start the watch again, or the session would stop listening unseen.
TEST(PluginCommands, TheStreamingWatchIsStartedAgainWhenItExpires) {
    for (const char* name : {"listen.md", "live.md"}) {
        const std::string text = testsupport::read_file(kCommands / name);
        EXPECT_NE(text.find("Monitor tool, description « kvr event » and timeout_ms 600000"),
                  std::string::npos)
            << name;
        EXPECT_NE(text.find("each time the watch expires, start it again the same way"),
                  std::string::npos)
            << name;
        EXPECT_NE(text.find("Do not start it again when the poll itself ended"), std::string::npos)
            << name;
        EXPECT_EQ(text.find("persistent"), std::string::npos) << name;
    }
}

}  // namespace
