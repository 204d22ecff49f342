/*
 * Renders rows in two passes: the first makes every cell printable and records each column's
 * widest cell, and the second pads each cell to that width.
 */
#include "base/table.hpp"

#include <algorithm>

#include "base/utf8.hpp"

namespace base::table {

std::string render(const std::vector<std::vector<std::string>>& rows) {
    std::vector<std::vector<std::string>> cells;
    std::vector<std::size_t> width;
    for (const auto& row : rows) {
        auto& shown = cells.emplace_back();
        for (std::size_t i = 0; i < row.size(); ++i) {
            shown.push_back(utf8::printable(row[i]));
            if (width.size() <= i) width.push_back(0);
            // Widths count bytes of the printable text. Rows may differ in length, and `width`
            // grows to the longest row.
            width[i] = std::max(width[i], shown.back().size());
        }
    }
    std::string out;
    for (const auto& row : cells) {
        for (std::size_t i = 0; i < row.size(); ++i) {
            out += row[i];
            // Example: rows {"ab","x"} and {"c","yy"} give widths 2 and 2, so the lines are "ab
            // x" and "c   yy".
            if (i + 1 < row.size()) out.append(width[i] - row[i].size() + 2, ' ');
        }
        out += '\n';
    }
    return out;
}

}  // namespace base::table
