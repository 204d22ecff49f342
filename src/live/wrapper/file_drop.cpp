// The file-drop arm: the checks on an event's path.
#include "live/wrapper/file_drop.hpp"

#include <fmt/format.h>

#include "base/path_text.hpp"
#include "live/wrapper/arms.hpp"
#include "messaging/event.hpp"
#include "state/drop_files.hpp"

namespace live::wrapper {

namespace fs = std::filesystem;

// The project folder must exist for canonical() to succeed, while weakly_canonical() lets the file
// itself be missing, so an event for a drop already consumed still matches.
std::optional<fs::path> own_drop_file(const fs::path& project, std::string_view self_id,
                                      std::string_view kind, std::string_view path) {
    const fs::path given = base::path_text::from_utf8(path);
    // An empty project (no folder known for the Self) or a relative path is refused before any
    // disk look, so a relative name never resolves against the wrapper's working folder.
    if (project.empty() || !given.is_absolute()) return std::nullopt;
    std::error_code ec;
    const fs::path root = fs::canonical(project, ec);
    if (ec) return std::nullopt;
    const fs::path resolved = fs::weakly_canonical(given, ec);
    if (ec) return std::nullopt;
    const fs::path expected = state::drop_files::path(root, self_id, kind);
    // Compared whole after both sides resolve: ".." segments or a symlink leading elsewhere change
    // `resolved` and miss.
    if (resolved != expected) return std::nullopt;
    return resolved;
}

FileDropOutcome handle_file_drop_arm(const FileDropDispatcher& state, std::string_view msg) {
    if (!messaging::event::holds_file_drop_tag(msg)) return FileDropOutcome::Miss;
    state.log_line("[FILE-DROP] received file_drop control message");
    const auto event = messaging::event::parse_file_drop_event(msg);
    // A malformed drop returns Miss, so the caller goes on to treat the text as a conversation.
    if (!event) {
        state.log_line(fmt::format(
            "[FILE-DROP] payload parse failed (body_len={}); falling through to MSG dispatch",
            msg.size()));
        return FileDropOutcome::Miss;
    }
    const auto& [kind, path] = *event;
    state.log_line(fmt::format("[FILE-DROP] dispatching: kind={} path={}", kind, path));
    return state.dispatch_drop(kind, path);
}

}  // namespace live::wrapper
