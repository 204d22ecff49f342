#pragma once
// The summariser's excerpt as reading a transcript forward defines it: the newest kept lines,
// one after another from the end, until one no longer fits; lines longer than the excerpt and
// lines that are not UTF-8 passed over.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"

namespace fuzz {

// `keep` says whether a line is one the summariser keeps (echo_commune::keep_line).
template <typename Keep>
std::string expected_excerpt(std::string_view text, std::uint64_t max_bytes, const Keep& keep) {
    std::vector<std::string_view> lines;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    std::vector<std::string_view> kept;
    std::uint64_t room = max_bytes;
    for (auto it = lines.rbegin(); it != lines.rend() && room > 0; ++it) {
        if (it->size() > max_bytes || !base::utf8::valid(*it)) continue;
        if (!keep(*it)) continue;
        if (it->size() + 1 > room) break;
        room -= it->size() + 1;
        kept.push_back(*it);
    }
    std::string out;
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
        out += *it;
        out += '\n';
    }
    return out;
}

}  // namespace fuzz
