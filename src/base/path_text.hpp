#pragma once
// Paths from and to UTF-8 text. On Windows std::filesystem::path reads narrow text in the C
// runtime's code page (byte by byte), not as UTF-8, so a path made from outside text (the
// environment, the command line, a record) goes through here; its .string() is UTF-8 already.
#include <filesystem>
#include <string>
#include <string_view>

namespace base::path_text {

// The path named by UTF-8 `text`. Bytes that are not UTF-8 stay as they are on POSIX and
// become U+FFFD on Windows, where a path is UTF-16.
std::filesystem::path from_utf8(std::string_view text);

// The path as UTF-8 text (POSIX: its bytes as they are). Never throws: what UTF-16 cannot
// say in UTF-8 (an unpaired surrogate in a Windows name) becomes U+FFFD.
std::string to_utf8(const std::filesystem::path& path);

// The path's text with backslashes turned into "/" and a leading "//?/" removed once.
std::string to_forward_slash(const std::filesystem::path& path);
std::string to_forward_slash_text(std::string_view text);

}  // namespace base::path_text
