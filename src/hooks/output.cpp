#include "hooks/output.hpp"

#include "base/json.hpp"

namespace hooks::output {
namespace {

// What the line reads when the JSON writer fails: the same hook output without the context.
constexpr std::string_view kFallbackLine =
    R"({"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":""}})";

}  // namespace

std::string session_start_output_line(std::string_view context) {
    base::json::Value out;
    out["hookSpecificOutput"]["hookEventName"] = "SessionStart";
    out["hookSpecificOutput"]["additionalContext"] = std::string(context);
    std::string line = base::json::dump(out);
    if (line.empty()) line = kFallbackLine;
    return line + "\n";
}

}  // namespace hooks::output
