#pragma once
// Repository history of perches: which repositories a perch has worked in.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace state::repo_history {

namespace fs = std::filesystem;

// Names of the current folder's repository: the work tree's top folder name, then the origin
// remote's base name when it differs; outside a work tree, the folder's own name.
std::vector<std::string> derive_current_repo_names();
// The repository name in a remote address ("…/org/repo.git" -> "repo"), or nothing.
std::optional<std::string> parse_remote_basename(std::string_view remote);
// Name of the top folder of the git work tree holding `folder` (file-system walk only).
std::optional<std::string> git_toplevel_name(const fs::path& folder);
// Base name of the "origin" remote of `folder`, through `git -C folder remote get-url origin`.
std::optional<std::string> git_origin_basename(const fs::path& folder);
// The same from what that command printed: nothing unless it is UTF-8 naming a remote.
std::optional<std::string> origin_basename_from_output(std::string_view output);
// Appends the names not yet known to the perch's project_history. Failures are ignored; may
// stop the program through state::zibery::info_file, as may the two questions below.
void append_project_history(std::string_view id, const std::vector<std::string>& names);
bool perch_has_repo_history(std::string_view id, std::string_view name);
bool perch_has_any_repo_history(std::string_view id, const std::vector<std::string>& names);

}  // namespace state::repo_history
