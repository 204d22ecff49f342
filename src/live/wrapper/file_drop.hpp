#pragma once
// File drops: Claude, in the Self's session, hands the psyche a communal update or a sign-off
// by writing <project>/.claude/<self_id>-commune.md or -signoff.md. The Self's poll announces
// the file to the psyche as a file_drop event (kind and path only); the wrapper checks the
// event, reads the file and runs the psyche on it. The arm itself is in arms.hpp; the event's
// form is messaging/event's.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace live::wrapper {

// The file a drop event may act on: `path` resolved (symlinks followed; a missing file name
// is allowed, for an event whose file is already consumed) when that is exactly
// <project resolved>/.claude/<self_id>-<kind>.md; nothing otherwise, so an event naming any
// other file, or a link leading out of that place, is never acted on.
std::optional<std::filesystem::path> own_drop_file(const std::filesystem::path& project,
                                                   std::string_view self_id, std::string_view kind,
                                                   std::string_view path);

}  // namespace live::wrapper
