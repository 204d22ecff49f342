#pragma once
// Large texts from small inputs: the input is cut at NUL bytes into pieces, and each piece is
// its text (after its first byte) written as many times as that first byte says.
#include <cstddef>
#include <string>
#include <string_view>

namespace fuzz {

inline std::string expand_pieces(std::string_view input, std::size_t max_size) {
    std::string out;
    out.reserve(max_size);
    for (std::size_t start = 0; start < input.size() && out.size() < max_size;) {
        std::size_t end = input.find('\0', start);
        if (end == std::string_view::npos) end = input.size();
        const std::string_view piece = input.substr(start, end - start);
        start = end + 1;
        if (piece.empty()) continue;
        const std::size_t times = 1 + (std::size_t(static_cast<unsigned char>(piece[0])) << 6);
        const std::string_view text = piece.substr(1);
        for (std::size_t i = 0; i < times && !text.empty() && out.size() < max_size; ++i)
            out += text;
    }
    return out;
}

}  // namespace fuzz
