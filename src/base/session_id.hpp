#pragma once
// Claude session ids: the 8-4-4-4-12 hexadecimal form, either letter case.
#include <string>
#include <string_view>

namespace base::session_id {

// True when `text` is 36 bytes: hyphens at 8, 13, 18 and 23, ASCII hex digits elsewhere.
bool is_session_id(std::string_view text);

// A fresh random version-4 id in lower case, as Claude Code makes them.
std::string new_session_id();

}  // namespace base::session_id
