/*
 * Reads fields of a Linux process stat line by position: field() splits the text after the last
 * ")" on blanks and newlines, number_field() parses one field as an unsigned decimal, and state()
 * and parent() build on those two.
 */
#include "platform/proc_stat.hpp"

#include <charconv>
#include <limits>

namespace platform::proc_stat {

std::optional<std::string_view> field(std::string_view stat, int index) {
    // The last ")" is taken, so a command name holding ")" cannot shift the fields: in "12 (a) b)
    // S 1", rest is " S 1", field 3 is "S" and field 4 is "1".
    const auto close = stat.rfind(')');
    if (close == std::string_view::npos || index < 3) return std::nullopt;
    std::string_view rest = stat.substr(close + 1);
    for (int at = 3;; ++at) {
        const auto start = rest.find_first_not_of(" \n");
        if (start == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(start);
        const auto end = rest.find_first_of(" \n");
        const std::string_view piece = rest.substr(0, end);
        if (at == index) return piece;
        if (end == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(end);
    }
}

std::optional<std::uint64_t> number_field(std::string_view stat, int index) {
    const auto text = field(stat, index);
    if (!text) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    // The whole field must parse: "12x", "" and "-1" all give nothing.
    if (ec != std::errc{} || end != text->data() + text->size()) return std::nullopt;
    return value;
}

std::optional<char> state(std::string_view stat) {
    const auto text = field(stat, 3);
    if (!text || text->size() != 1) return std::nullopt;
    return text->front();
}

std::optional<std::uint32_t> parent(std::string_view stat) {
    const auto value = number_field(stat, 4);
    // A value wider than 32 bits gives nothing rather than a truncated id.
    if (!value || *value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

}  // namespace platform::proc_stat
