/*
 * Builds the paths of a Self's drop files under <project>/.claude, reads them with a size cap and
 * a UTF-8 check, and reports each one that is present but unreadable. refused reuses read, so what
 * it reports matches what the files' consumers refuse, and refusal_text turns each such report
 * into advice for the user.
 */
#include "state/drop_files.hpp"

#include <fmt/format.h>

#include "base/path_text.hpp"
#include "base/utf8.hpp"
#include "platform/file_io.hpp"

namespace state::drop_files {

// The id and kind are joined as UTF-8 text before one conversion, so id "a1" and kind "signoff"
// give ".claude/a1-signoff.md".
std::filesystem::path relative_path(std::string_view self_id, std::string_view kind) {
    return std::filesystem::path(".claude") /
           base::path_text::from_utf8(fmt::format("{}-{}.md", self_id, kind));
}

std::filesystem::path path(const std::filesystem::path& project, std::string_view self_id,
                           std::string_view kind) {
    return project / relative_path(self_id, kind);
}

std::expected<std::string, std::string> read(const std::filesystem::path& project,
                                             std::string_view self_id, std::string_view kind) {
    // Passing the project and the relative path separately lets file_io check the entries below
    // the project, not just the final file.
    auto text = platform::file_io::read_regular_file_below(project, relative_path(self_id, kind),
                                                           kMaxBytes);
    if (!text) return std::unexpected(std::move(text.error()));
    if (!base::utf8::valid(*text)) return std::unexpected("not valid UTF-8");
    return std::move(*text);
}

std::vector<Refused> refused(const std::filesystem::path& project, std::string_view self_id) {
    std::vector<Refused> out;
    for (const std::string_view kind : kKinds) {
        // Read as its consumers read it, so that what they refuse is what is reported; a file
        // that is not there (or no longer: a consumer took it meanwhile) is no refusal.
        auto text = read(project, self_id, kind);
        if (text) continue;
        const auto file = path(project, self_id, kind);
        // A failed read alone cannot tell absent from refused, so existence is checked afterwards.
        if (platform::file_io::entry_exists(file))
            out.push_back({.file = file, .reason = std::move(text.error())});
    }
    return out;
}

std::string refusal_text(const Refused& refused) {
    static_assert(kMaxBytes == 1 << 20, "the advice names the limit as 1 MiB");
    return fmt::format(
        "{} cannot reach its psyche ({}); rewrite it as a plain UTF-8 text file of at most 1 MiB, "
        "or remove it",
        base::utf8::printable(base::path_text::to_utf8(refused.file)),
        base::utf8::printable(refused.reason));
}

}  // namespace state::drop_files
