/*
 * Works out which repository names the current folder belongs to and keeps them in a perch's
 * project_history list. The top-folder name comes from climbing to a .git entry, the origin name
 * from running git and cutting the remote address to its last segment. append_project_history adds
 * only names not yet present, through a record edit. The two history questions read the record as
 * plain JSON and search that array.
 */
#include "state/repo_history.hpp"

#include <set>

#include "base/id_validate.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "platform/file_io.hpp"
#include "platform/git.hpp"
#include "state/perch_record.hpp"
#include "state/zibery.hpp"

namespace state::repo_history {
namespace {

// The final name of `folder` as text; nothing for a root or a name that is not UTF-8.
std::optional<std::string> final_name(const fs::path& folder) {
    // A root, or a path ending in a separator, has an empty filename and gives nothing.
    std::string name = folder.filename().string();
    if (name.empty() || !base::utf8::valid(name)) return std::nullopt;
    return name;
}

}  // namespace

std::vector<std::string> derive_current_repo_names() {
    std::error_code ec;
    // Without a readable current folder there is nothing to name, so the result is empty.
    const fs::path cwd = fs::current_path(ec);
    if (ec) return {};
    std::vector<std::string> names;
    const auto top = git_toplevel_name(cwd);
    if (!top) {
        if (auto own = final_name(cwd)) names.push_back(std::move(*own));
        return names;
    }
    // Top folder first, then origin only when it differs, e.g. a clone of org/tools.git into a
    // folder named work gives work, then tools.
    names.push_back(*top);
    if (auto origin = git_origin_basename(cwd); origin && *origin != *top)
        names.push_back(std::move(*origin));
    return names;
}

std::optional<std::string> parse_remote_basename(std::string_view remote) {
    if (remote.empty()) return std::nullopt;
    if (const auto slash = remote.rfind('/'); slash != std::string_view::npos)
        remote.remove_prefix(slash + 1);
    if (const auto colon = remote.rfind(':'); colon != std::string_view::npos)
        remote.remove_prefix(colon + 1);
    if (remote.ends_with(".git")) remote.remove_suffix(4);
    // An address ending in a slash, or one that is exactly .git, leaves nothing and gives nullopt.
    if (remote.empty()) return std::nullopt;
    return std::string(remote);
}

std::optional<std::string> git_toplevel_name(const fs::path& folder) {
    std::error_code ec;
    // Made absolute so parent_path can climb to the root; the loop ends when the parent is empty
    // or equals the folder itself.
    fs::path dir = fs::absolute(folder, ec);
    if (ec) return std::nullopt;
    while (true) {
        // A folder, or a file as in linked work trees.
        if (platform::file_io::entry_exists(dir / ".git")) return final_name(dir);
        fs::path parent = dir.parent_path();
        if (parent.empty() || parent == dir) return std::nullopt;
        dir = std::move(parent);
    }
}

std::optional<std::string> git_origin_basename(const fs::path& folder) {
    // The folder's own repository, whatever GIT_DIR the caller has; a hanging git gives up.
    const auto out =
        platform::git::run(folder, {"remote", "get-url", "origin"}, std::chrono::seconds(10));
    // A run that fails or does not report ok gives nothing.
    if (!out || !out->ok()) return std::nullopt;
    return origin_basename_from_output(out->out);
}

std::optional<std::string> origin_basename_from_output(std::string_view output) {
    if (!base::utf8::valid(output)) return std::nullopt;
    // ASCII whitespace is trimmed first, which drops the newline after the printed address.
    return parse_remote_basename(base::utf8::trim_ascii(output));
}

void append_project_history(std::string_view id, const std::vector<std::string>& names) {
    if (names.empty()) return;
    // An invalid id returns before info_file is asked for its path.
    if (!base::id_validate::validate_agent_id(id)) return;
    (void)state::perch_record::edit_info(
        state::zibery::info_file(id), [&](state::perch_record::InfoJson& record) {
            // Seeded from the existing history, so names already recorded and repeats within names
            // are both skipped; the returned flag says whether anything was appended.
            std::set<std::string, std::less<>> known(record.project_history.begin(),
                                                     record.project_history.end());
            bool appended = false;
            for (const auto& name : names) {
                if (!known.insert(name).second) continue;
                record.project_history.push_back(name);
                appended = true;
            }
            return appended;
        });
}

bool perch_has_repo_history(std::string_view id, std::string_view name) {
    const auto text = state::perch_record::read_info_text(state::zibery::info_file(id));
    if (!text) return false;
    // Parsed as plain JSON, not as a full record, and only string elements of project_history are
    // compared.
    const auto record = base::json::parse(*text);
    if (!record) return false;
    const base::json::Value* history = base::json::member(*record, "project_history");
    if (!history || !history->is_array()) return false;
    for (const auto& element : *history)
        if (element.is_string() && element.get_ref<const std::string&>() == name) return true;
    return false;
}

bool perch_has_any_repo_history(std::string_view id, const std::vector<std::string>& names) {
    // Stops at the first name found; each name reads the record again.
    for (const auto& name : names)
        if (perch_has_repo_history(id, name)) return true;
    return false;
}

}  // namespace state::repo_history
