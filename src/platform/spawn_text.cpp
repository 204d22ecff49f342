// The Windows command line and environment block, as pure text, so they are tested on every
// platform.
#include "base/utf8.hpp"
#include "platform/spawn.hpp"

namespace platform::spawn {

std::string quote_windows_arg(std::string_view arg) {
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (const char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            // A quote closes a run: 2n+1 backslashes give n backslashes and a literal quote.
            out.append(backslashes * 2 + 1, '\\');
            out += '"';
        } else {
            out.append(backslashes, '\\');
            out += c;
        }
        backslashes = 0;
    }
    // Before the closing quote the run is doubled, so the quote stays a delimiter.
    out.append(backslashes * 2, '\\');
    out += '"';
    return out;
}

std::string build_command_line(std::string_view program, const std::vector<std::string>& args) {
    std::string line = "\"";
    line += program;
    line += '"';
    for (const auto& arg : args) {
        line += ' ';
        line += quote_windows_arg(arg);
    }
    return line;
}

std::u16string build_environment_block(const EnvPairs& env) {
    std::u16string block;
    if (env.empty()) return block;
    for (const auto& [name, value] : env) {
        block += base::utf8::to_utf16(name);
        block += u'=';
        block += base::utf8::to_utf16(value);
        block += u'\0';
    }
    block += u'\0';
    return block;
}

}  // namespace platform::spawn
