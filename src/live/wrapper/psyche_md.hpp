#pragma once
// The psyche's standing instructions (psyche.md beside this header), compiled into the program.
#include <string_view>

namespace live::wrapper {

std::string_view psyche_md();

}  // namespace live::wrapper
