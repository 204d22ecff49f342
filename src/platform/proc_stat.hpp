#pragma once
// Linux's /proc/<pid>/stat line: "pid (comm) state ppid ...". The command name may hold blanks
// and ")", so the fields are read after the last ")". Pure text rules, compiled everywhere.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace platform::proc_stat {

// Field `index` as proc(5) numbers them (3 is the state letter, 4 the parent id, 22 the start
// time); nothing for an index below 3, past the last field, or a line without ")".
std::optional<std::string_view> field(std::string_view stat, int index);

// field() read as a whole decimal number.
std::optional<std::uint64_t> number_field(std::string_view stat, int index);

// The state letter (field 3), e.g. 'R', 'S', 'Z'.
std::optional<char> state(std::string_view stat);

// The parent process id (field 4).
std::optional<std::uint32_t> parent(std::string_view stat);

}  // namespace platform::proc_stat
