#pragma once
// The one way a listing prints its rows. Cells may hold text from files anyone can write (a
// record's folder, a session name): every cell is made fit for a terminal, so no escape
// sequence or line feed reaches it and each row stays one line.
#include <string>
#include <vector>

namespace base::table {

// The rows as lines: every cell through utf8::printable, columns left-aligned two blanks apart
// (the last one not padded), each line ending in a line feed. Empty for no rows.
std::string render(const std::vector<std::vector<std::string>>& rows);

}  // namespace base::table
