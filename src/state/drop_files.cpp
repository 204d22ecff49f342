#include "state/drop_files.hpp"

#include <fmt/format.h>

#include "base/path_text.hpp"
#include "base/utf8.hpp"
#include "platform/file_io.hpp"

namespace state::drop_files {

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
    auto text = platform::file_io::read_regular_file_below(project, relative_path(self_id, kind),
                                                           kMaxBytes);
    if (!text) return std::unexpected(std::move(text.error()));
    if (!base::utf8::valid(*text)) return std::unexpected("stream did not contain valid UTF-8");
    return std::move(*text);
}

}  // namespace state::drop_files
