#pragma once
// Coloured one-line messages on standard error, written whether or not it is a terminal.
#include <string_view>

namespace base {

// ESC[36m, the icon, a blank, the message, ESC[0m, a line feed: one write to standard error.
void eprint_status(std::string_view icon, std::string_view message);

// ESC[31m, the sign U+26A0, a blank, the message, ESC[0m, a line feed: one write to standard
// error.
void eprint_warning(std::string_view message);

}  // namespace base
