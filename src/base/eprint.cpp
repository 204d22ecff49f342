#include "base/eprint.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace base {

namespace {

// One fwrite on the unbuffered stream, so a line is not split between writers.
void write_line(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

void eprint_status(std::string_view icon, std::string_view message) {
    write_line(fmt::format("\x1b[36m{} {}\x1b[0m\n", icon, message));
}

void eprint_warning(std::string_view message) {
    write_line(fmt::format("\x1b[31m\u26a0 {}\x1b[0m\n", message));
}

}  // namespace base
