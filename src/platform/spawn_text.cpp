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

std::u16string to_utf16(std::string_view text) {
    const std::string valid = base::utf8::lossy(text);
    std::u16string out;
    out.reserve(valid.size());
    std::size_t i = 0;
    while (i < valid.size()) {
        const auto b = [&](std::size_t k) { return static_cast<unsigned char>(valid[k]); };
        char32_t cp = 0;
        std::size_t len = 0;
        if (b(i) < 0x80) {
            cp = b(i), len = 1;
        } else if (b(i) < 0xE0) {
            cp = b(i) & 0x1F, len = 2;
        } else if (b(i) < 0xF0) {
            cp = b(i) & 0x0F, len = 3;
        } else {
            cp = b(i) & 0x07, len = 4;
        }
        for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (b(i + k) & 0x3F);
        i += len;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

std::string from_utf16(std::u16string_view text) { return base::utf8::from_utf16_lossy(text); }

std::u16string build_environment_block(const EnvPairs& env) {
    std::u16string block;
    if (env.empty()) return block;
    for (const auto& [name, value] : env) {
        block += to_utf16(name);
        block += u'=';
        block += to_utf16(value);
        block += u'\0';
    }
    block += u'\0';
    return block;
}

}  // namespace platform::spawn
