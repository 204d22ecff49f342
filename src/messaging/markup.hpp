#pragma once
// The characters markup must not show as themselves, and what stands for them: one table for
// the <EVENT …> envelope and the hook message block, which escape different sets of them.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace messaging::markup {

// Which characters an escape replaces: & < > always, " where it could close an attribute.
enum class Quotes { Kept, Escaped };

// "&amp;", "&lt;", "&gt;" (and "&quot;" with Quotes::Escaped) for the character it stands for;
// nothing for any other character.
std::optional<std::string_view> entity_of(char c, Quotes quotes);

// `c` as it is written out: its entity, or itself.
void append_escaped(std::string& out, char c, Quotes quotes);

// How many bytes `c` takes once written out.
std::size_t escaped_size(char c, Quotes quotes);

}  // namespace messaging::markup
