#pragma once
// What a hook prints for Claude Code.
#include <string>
#include <string_view>

namespace hooks::output {

// One compact hook-output line for SessionStart carrying `context`, with its line feed.
std::string session_start_output_line(std::string_view context);

}  // namespace hooks::output
