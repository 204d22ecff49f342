// The file-drop arm: the event's parser, the checks on its path and the drop file's reader.
#include "live/wrapper/file_drop.hpp"

#include <fmt/format.h>

#include <expected>
#include <fstream>
#include <iterator>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "cmd/poll.hpp"
#include "live/wrapper/arms.hpp"
#include "messaging/event.hpp"

namespace live::wrapper {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDropTag = "<event type=\"file_drop\"";

// The value of key="…" in a tag, unescaped; nothing when absent, unclosed or empty.
std::optional<std::string> extract_attr_value(std::string_view header, std::string_view key) {
    const std::string needle = std::string(key) + "=\"";
    const std::size_t at = header.find(needle);
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t start = at + needle.size();
    const std::size_t end = header.find('"', start);
    if (end == std::string_view::npos || end == start) return std::nullopt;
    return messaging::event::event_attr_unescape(header.substr(start, end - start));
}


}  // namespace

std::optional<std::pair<std::string, std::string>> parse_file_drop_event(std::string_view msg) {
    const std::string lower = base::ascii::lower(msg);
    const std::size_t start = lower.find(kDropTag);
    if (start == std::string::npos) return std::nullopt;
    const std::size_t close = lower.find("</event>", start);
    if (close == std::string::npos) return std::nullopt;
    const std::string_view header = msg.substr(start, close - start);
    auto kind = extract_attr_value(header, "kind");
    if (!kind) return std::nullopt;
    auto path = extract_attr_value(header, "path");
    if (!path) return std::nullopt;
    if (*kind != "commune" && *kind != "signoff") return std::nullopt;
    if (!path->ends_with("-" + *kind + ".md")) return std::nullopt;
    if (path->find("/.claude/") == std::string::npos) return std::nullopt;
    return std::pair{std::move(*kind), std::move(*path)};
}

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

std::string compose_commune_payload(std::string_view timestamp, std::string_view body) {
    return fmt::format("<EVENT type=\"commune\" timestamp=\"{}\">{}</EVENT>", timestamp,
                       messaging::event::event_body_escape(body));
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
    if (base::ascii::lower(msg).find(kDropTag) == std::string::npos) return FileDropOutcome::Miss;
    state.log_line("[FILE-DROP] received file_drop control message");
    const auto event = parse_file_drop_event(msg);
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
