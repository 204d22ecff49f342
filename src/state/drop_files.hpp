#pragma once
// The drop files a Self's session leaves in its project for the psyche:
// <project>/.claude/<id>-commune.md and <id>-signoff.md. Anyone who can write the project can
// plant one, so they are read only as plain files of their own (no link at `.claude` or at the
// file, no FIFO, no device) and never more than kMaxBytes.
#include <array>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace state::drop_files {

inline constexpr std::array<std::string_view, 2> kKinds = {"commune", "signoff"};

// A drop file is a note, not a document: larger ones are refused.
inline constexpr std::size_t kMaxBytes = 1 << 20;

// ".claude/<id>-<kind>.md", relative to the project folder.
std::filesystem::path relative_path(std::string_view self_id, std::string_view kind);

// <project>/.claude/<id>-<kind>.md.
std::filesystem::path path(const std::filesystem::path& project, std::string_view self_id,
                           std::string_view kind);

// The drop file's text, which must be UTF-8; the reason otherwise (missing included).
std::expected<std::string, std::string> read(const std::filesystem::path& project,
                                             std::string_view self_id, std::string_view kind);

// A drop file that is there but cannot be taken in, and why ("not valid UTF-8", "larger than
// N bytes", "a symbolic link", ...). Its readers leave it where it is.
struct Refused {
    std::filesystem::path file;
    std::string reason;
};

// The agent's drop files in `project` that are there but cannot be taken in, commune first; an
// absent file is no refusal.
std::vector<Refused> refused(const std::filesystem::path& project, std::string_view self_id);

// What a user is told of a refused drop file: the file, why, and what to do about it.
std::string refusal_text(const Refused& refused);

}  // namespace state::drop_files
