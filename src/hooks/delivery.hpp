#pragma once
// The delivery hooks: at a tool call or a prompt, the messages waiting in the session's perch
// reach the model as one <zib_messages> block in Claude Code's hook output. A hook never fails
// the user's tool call: an internal error is one "[zib] " line on standard error and exit 0.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace hooks::delivery {

// Claude Code's cap on a hook's additionalContext, in characters.
inline constexpr std::size_t kHostContextCap = 10000;

enum class HookEvent { PreToolUse, UserPromptSubmit, SubagentStart, SubagentStop };

// Claims the perch's waiting rows (deferred included), builds the block and calls `show` with
// it. Rows the block shows whole are then marked delivered, the others released for the next
// hook. A first item too large for any block is written whole to a file in the perch folder and
// shown cut, with that file's path. Nothing waiting: `show` is not called. When `show` fails,
// every claim is released. The error text is for the "[zib] " line.
// Returns whether a block was shown.
using ShowFn = std::function<bool(std::string_view block)>;
std::expected<bool, std::string> deliver_pending(std::string_view perch_id, const ShowFn& show);

// The file that keeps a cut message whole: <perch folder>/message-<row id>.txt.
std::filesystem::path whole_message_path(std::string_view perch_id, std::int64_t row_id);

// {"hookSpecificOutput":{"hookEventName":…,"additionalContext":…}}
std::string hook_output_json(std::string_view event_name, std::string_view context);

// The handler of one hook event: reads the payload from standard input. Always returns 0.
int run_hook(HookEvent event);

}  // namespace hooks::delivery
