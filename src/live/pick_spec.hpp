#pragma once
// The picker specification: one object telling the caller how to ask the user which live agent
// to launch in the current project folder, or, given a name, what that name already means here
// and in other repositories. Building it only reads files.
#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/id_validate.hpp"

namespace live::pick_spec {

struct StarterRow {
    std::string_view name;
    std::string_view description;
};

// Names offered to a project that has no agents yet, in the order they are offered.
inline constexpr std::array<StarterRow, 10> STARTER_POOL{{
    {"bug-handler", "starter: bug investigation specialist"},
    {"executor", "starter: task execution"},
    {"planner", "starter: planning and design"},
    {"reviewer", "starter: code review"},
    {"architect", "starter: system architecture"},
    {"debugger", "starter: debugging deep-dives"},
    {"scout", "starter: codebase exploration"},
    {"mapper", "starter: dependency/structure mapping"},
    {"tester", "starter: test authoring"},
    {"runner", "starter: build/CI runs"},
}};

// The longest repository prefix of a starter id ("<prefix>-<name>"): every starter id, the
// longest name's included, is then a valid live agent id.
inline constexpr std::size_t MAX_REPO_PREFIX = [] {
    std::size_t longest = 0;
    for (const auto& row : STARTER_POOL) longest = std::max(longest, row.name.size());
    return base::id_validate::MAX_LIVE_AGENT_ID_BYTES - 1 - longest;
}();

struct Option {
    std::string label;
    std::string description;
    bool operator==(const Option&) const = default;
};

// Kinds "prompt-new", "all-live" and "pick": a question for the user.
struct Question {
    enum class Kind { PromptNew, AllLive, Pick };
    Kind kind = Kind::Pick;
    std::string header;
    std::string question;
    std::vector<Option> options;               // one to three
    std::optional<std::string> body_addendum;  // absent for "all-live"
    bool operator==(const Question&) const = default;
};

// Kind "auto": exactly one known agent is not running.
struct Auto {
    std::string id;
    bool operator==(const Auto&) const = default;
};

// Kind "resolve": what a typed name already means.
struct Resolve {
    std::string name;
    std::optional<std::string> error;  // set for an invalid name; the rest is then empty
    bool in_this_repo_history = false;
    bool live = false;
    std::vector<std::string> other_repos;  // first-seen order, no duplicates
    bool operator==(const Resolve&) const = default;
};

struct Spec {
    std::variant<Question, Auto, Resolve> value;

    // "prompt-new", "all-live", "pick", "auto" or "resolve".
    std::string_view kind() const;
    // UTF-8 JSON, keys in their fixed order, non-ASCII written as is; compact, or indented by
    // two blanks.
    std::string to_json(bool indented = false) const;
    bool operator==(const Spec&) const = default;
};

// A known agent of the project and when it was last active (Unix seconds).
struct Candidate {
    std::string id;
    std::int64_t last_active = 0;
    bool operator==(const Candidate&) const = default;
};

// Without a name: the picker for the current folder. With one: what the name means.
// Never fails; faulty inputs read as missing data.
Spec build_spec(std::optional<std::string_view> resolve);

// The picker from the project's agent-ids file and the perches' online state. Ids that are
// not valid agent ids are left out altogether: a cloned project must not be able to put text
// of its choosing into the options.
Spec build_pick_spec();

// The question offering starter names, prefixed with the current folder's name.
Spec prompt_new_spec();
// Offers to fork the first three of `online` (sorted, non-empty).
Spec all_live_spec(const std::vector<Candidate>& online, std::int64_t now,
                   const std::filesystem::path& canonical_cwd);
Spec auto_spec(std::string id);
// Asks which of `offline` (sorted, two or more) to launch.
Spec pick_list_spec(const std::vector<Candidate>& offline, std::int64_t now);

// The starter prefix from the current folder's last component; nothing when there is none.
std::optional<std::string> repo_prefix();
// Keeps ASCII letters, digits, "_" and "-", at most MAX_REPO_PREFIX (45) of them; nothing when
// none is left.
std::optional<std::string> sanitize_repo_prefix(std::string_view text);
// True unless the perch of `id` records a cwd that is another folder than `canonical_cwd`.
bool perch_in_this_repo(std::string_view id, const std::filesystem::path& canonical_cwd);

// The "resolve" object for `name`, passed exactly as typed.
Spec build_resolve_spec(std::string_view name);

// `live pick-spec [--resolve NAME]`: prints the object, indented, and returns 0.
int run(std::optional<std::string_view> resolve);

// Most recent first; equal times by id in byte order.
void sort_candidates(std::vector<Candidate>& candidates);

// The last normal component of a path text ("/a/b/" -> "b"); nothing for a root, a path
// ending in "..", or an empty text.
std::optional<std::string> last_component(std::string_view path_text);

}  // namespace live::pick_spec
