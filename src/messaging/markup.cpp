/*
 * Maps the characters markup replaces to their entities, and both writes and measures a character
 * through that one mapping, so append_escaped and escaped_size agree. A double quote becomes
 * &quot; only under Quotes::Escaped.
 */
#include "messaging/markup.hpp"

namespace messaging::markup {

std::optional<std::string_view> entity_of(char c, Quotes quotes) {
    switch (c) {
        case '&':
            return "&amp;";
        case '<':
            return "&lt;";
        case '>':
            return "&gt;";
        case '"':
            if (quotes == Quotes::Escaped) return "&quot;";
            return std::nullopt;
        default:
            return std::nullopt;
    }
}

void append_escaped(std::string& out, char c, Quotes quotes) {
    if (const auto entity = entity_of(c, quotes))
        out += *entity;
    else
        out += c;
}

std::size_t escaped_size(char c, Quotes quotes) {
    const auto entity = entity_of(c, quotes);
    // A character with no entity takes one byte: 'a' gives 1, '<' gives 4 ("&lt;").
    return entity ? entity->size() : 1;
}

}  // namespace messaging::markup
