// The file-drop arm: the checks on an event's path and the drop file's reader.
#include "live/wrapper/file_drop.hpp"

#include <fmt/format.h>

#include <expected>
#include <fstream>
#include <iterator>

#include "base/utf8.hpp"
#include "live/wrapper/arms.hpp"
#include "messaging/event.hpp"

namespace live::wrapper {

namespace fs = std::filesystem;

std::expected<std::string, std::string> read_drop_text(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (ec) return std::unexpected(ec.message());
    // A FIFO or a device would block the wrapper or never end.
    if (!fs::is_regular_file(status)) return std::unexpected("not a regular file");
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected("cannot open the file");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::unexpected("read error");
    if (!base::utf8::valid(text)) return std::unexpected("stream did not contain valid UTF-8");
    return text;
}

std::optional<fs::path> own_drop_file(const fs::path& project, std::string_view self_id,
                                      std::string_view kind, std::string_view path) {
    const fs::path given(path);
    if (project.empty() || !given.is_absolute()) return std::nullopt;
    std::error_code ec;
    const fs::path root = fs::canonical(project, ec);
    if (ec) return std::nullopt;
    const fs::path resolved = fs::weakly_canonical(given, ec);
    if (ec) return std::nullopt;
    const fs::path expected = root / ".claude" / fmt::format("{}-{}.md", self_id, kind);
    if (resolved != expected) return std::nullopt;
    return resolved;
}

FileDropOutcome handle_file_drop_arm(const FileDropDispatcher& state, std::string_view msg) {
    if (!messaging::event::holds_file_drop_tag(msg)) return FileDropOutcome::Miss;
    state.log_line("[FILE-DROP] received file_drop control message");
    const auto event = messaging::event::parse_file_drop_event(msg);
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
