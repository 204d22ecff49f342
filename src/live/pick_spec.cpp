/*
 * Builds the picker specification and prints it as JSON. build_spec chooses between the picker for
 * the current folder and the resolve object for a typed name. The picker reads the project's valid
 * agent ids through read_candidates, splits them by whether their perch is online, and sorts each
 * half newest first. The number of offline agents then picks the question: none gives all-live,
 * one gives auto, and two or more give pick. No usable id at all gives prompt-new. The resolve
 * path checks the name, then those same ids and every perch on the machine.
 */
#include "live/pick_spec.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "base/id_validate.hpp"
#include "base/json.hpp"
#include "base/path_text.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "state/agent_ids.hpp"
#include "state/perch.hpp"
#include "state/perch_record.hpp"
#include "state/perches.hpp"
#include "state/zibery.hpp"

namespace live::pick_spec {
namespace {

namespace fs = std::filesystem;
using ojson = base::json::Value;

// Lets one std::visit take a separate lambda for each alternative of Spec's variant; the deduction
// guide below builds it from the lambdas' types.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The most options a question carries. Further agents appear only in the body addendum (pick) or
// not at all (all-live).
constexpr std::size_t kMaxOptions = 3;

// The process's current folder; empty when it cannot be had (e.g. it was removed).
fs::path current_folder() {
    std::error_code ec;
    fs::path here = fs::current_path(ec);
    return ec ? fs::path{} : here;
}

// `path` made canonical, or `path` unchanged when that fails (an empty path always fails).
fs::path canonical_or_same(const fs::path& path) {
    if (path.empty()) return path;
    std::error_code ec;
    // fs::canonical needs the path to exist, so a removed folder or recorded cwd is compared in
    // its raw form.
    fs::path canon = fs::canonical(path, ec);
    return ec ? path : canon;
}

std::string_view question_kind_name(Question::Kind kind) {
    switch (kind) {
        case Question::Kind::PromptNew:
            return "prompt-new";
        case Question::Kind::AllLive:
            return "all-live";
        case Question::Kind::Pick:
            return "pick";
    }
    // Reached only for a value outside the three kinds, which falls back to the plain picker's
    // name.
    return "pick";
}

std::string starter_id(const std::optional<std::string>& prefix, std::string_view name) {
    // With prefix "proj" and name "scout" this gives "proj-scout"; without a prefix it gives the
    // bare name.
    return prefix ? fmt::format("{}-{}", *prefix, name) : std::string(name);
}

std::string join_lines(const std::vector<std::string>& lines) {
    // Lines are joined with '\n' between them and none after the last; an empty list gives an
    // empty string.
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

// The project's agents that may be named in a spec: invalid ids are dropped here, before
// anything else looks at them. An id the file names twice (a merge of two branches' files
// gives that) is one agent, as recent as its newest entry.
std::vector<Candidate> read_candidates() {
    std::vector<Candidate> out;
    std::unordered_map<std::string, std::size_t> index;
    for (const auto& entry : state::agent_ids::read().ids) {
        // Only an id that can be started is offered.
        if (!base::id_validate::validate_live_agent_id(entry.id)) continue;
        const std::int64_t at = state::agent_ids::iso_to_epoch(entry.last_active);
        // try_emplace records where an id first appears. A repeat keeps that slot and raises
        // last_active to the larger time: "scout" at 100 and then at 200 gives one candidate at
        // 200 in the first slot.
        if (const auto [known, added] = index.try_emplace(entry.id, out.size()); !added)
            out[known->second].last_active = std::max(out[known->second].last_active, at);
        else
            out.push_back({entry.id, at});
    }
    return out;
}

ojson options_json(const std::vector<Option>& options) {
    ojson list = ojson::array();
    for (const auto& o : options) {
        ojson item = ojson::object();
        item["label"] = o.label;
        item["description"] = o.description;
        list.push_back(std::move(item));
    }
    return list;
}

}  // namespace

std::string_view Spec::kind() const {
    return std::visit(Overloaded{[](const Question& q) { return question_kind_name(q.kind); },
                                 [](const Auto&) { return std::string_view("auto"); },
                                 [](const Resolve&) { return std::string_view("resolve"); }},
                      value);
}

std::string Spec::to_json(bool indented) const {
    ojson j = ojson::object();
    j["kind"] = std::string(kind());
    std::visit(Overloaded{[&](const Question& q) {
                              j["header"] = q.header;
                              j["question"] = q.question;
                              j["options"] = options_json(q.options);
                              if (q.body_addendum) j["body_addendum"] = *q.body_addendum;
                          },
                          [&](const Auto& a) { j["id"] = a.id; },
                          [&](const Resolve& r) {
                              j["name"] = r.name;
                              if (r.error) j["error"] = *r.error;
                              // These fields are written even when error is set, holding their
                              // empty starting values.
                              j["in_this_repo_history"] = r.in_this_repo_history;
                              j["live"] = r.live;
                              j["other_repos"] = r.other_repos;
                          }},
               value);
    // A typed name may be any bytes; the writer shows them as U+FFFD rather than failing.
    return indented ? base::json::dump_indented(j) : base::json::dump(j);
}

void sort_candidates(std::vector<Candidate>& candidates) {
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) {
                         // Newer first, then id ascending: (x,50), (b,100), (a,100) sort to a, b,
                         // x.
                         if (a.last_active != b.last_active) return a.last_active > b.last_active;
                         return a.id < b.id;
                     });
}

std::optional<std::string> last_component(std::string_view path_text) {
    std::string last;
    bool normal = false;
    // Iterating the path gives root parts, names, and an empty element for a trailing separator:
    // "/a/b/" gives "/", "a", "b", "".
    for (const auto& part : base::path_text::from_utf8(path_text)) {
        const std::string s = part.string();
        if (s.empty() || s == ".") continue;  // trailing separator, "a/."
        // A root part resets normal, so "/" alone yields nothing while "/a" yields "a".
        if (part == part.root_name() || part == part.root_directory()) {
            normal = false;
            continue;
        }
        last = s;
        // "/a/.." ends on ".." and yields nothing, while "/a/../b" ends on "b".
        normal = s != "..";
    }
    if (!normal) return std::nullopt;
    return last;
}

std::optional<std::string> sanitize_repo_prefix(std::string_view text) {
    std::string out;
    for (const char c : text) {
        // Other bytes, non-ASCII ones included, are dropped rather than replaced: "my.repo!" gives
        // "myrepo".
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (keep) out += c;
        // Stops at MAX_REPO_PREFIX kept characters, so "<prefix>-<longest starter>" stays within
        // the live agent id length.
        if (out.size() == MAX_REPO_PREFIX) break;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

std::optional<std::string> repo_prefix() {
    const fs::path here = current_folder();
    if (here.empty()) return std::nullopt;
    const auto name = last_component(here.string());
    // A last component that is missing or not valid UTF-8 gives no prefix, and the starters are
    // then offered bare.
    if (!name || !base::utf8::valid(*name)) return std::nullopt;
    return sanitize_repo_prefix(*name);
}

bool perch_in_this_repo(std::string_view id, const fs::path& canonical_cwd) {
    const auto info = state::perch_record::read_info(state::perch::files(id).info());
    // A perch with no readable info or no recorded cwd counts as being in this repo.
    if (!info || !info->cwd) return true;
    // Both sides are canonical where possible, so a symlinked or relative recorded path still
    // matches the current folder.
    return canonical_or_same(base::path_text::from_utf8(*info->cwd)) == canonical_cwd;
}

Spec prompt_new_spec() {
    const auto prefix = repo_prefix();
    Question q{.kind = Question::Kind::PromptNew,
               .header = "Agent",
               .question = "No agents in this repo's history yet. Pick a starter or type your own.",
               .options = {},
               .body_addendum = std::nullopt};
    // Only the first kMaxOptions starters become options. The addendum lists the whole pool with
    // the same prefix.
    for (std::size_t i = 0; i < kMaxOptions; ++i)
        q.options.push_back(
            {starter_id(prefix, STARTER_POOL[i].name), std::string(STARTER_POOL[i].description)});
    std::vector<std::string> lines{
        "No agents in this repo's history yet. Pick a starter or type your own short "
        "single-word ID.",
        "", "Full starter pool:"};
    for (const auto& row : STARTER_POOL)
        lines.push_back(fmt::format("- {} — {}", starter_id(prefix, row.name), row.description));
    lines.push_back("");
    // The doubled braces print as literal ones around the length range.
    lines.push_back(fmt::format("(Or type any other ID — must match [A-Za-z0-9_-]{{1,{}}}.)",
                                base::id_validate::MAX_LIVE_AGENT_ID_BYTES));
    q.body_addendum = join_lines(lines);
    return Spec{std::move(q)};
}

Spec all_live_spec(const std::vector<Candidate>& online, std::int64_t now,
                   const fs::path& canonical_cwd) {
    Question q{.kind = Question::Kind::AllLive,
               .header = "Agent",
               .question =
                   "All known agents in this repo are currently live. Fork one or type a "
                   "fresh name in Other.",
               .options = {},
               .body_addendum = std::nullopt};
    // online is non-empty here, so at least one fork option is made; agents past the third are not
    // shown.
    for (std::size_t i = 0; i < online.size() && i < kMaxOptions; ++i) {
        const auto& c = online[i];
        const char* where = perch_in_this_repo(c.id, canonical_cwd) ? "this repo" : "other repo";
        q.options.push_back(
            {fmt::format("Fork {}", c.id),
             fmt::format("live ({}, {})", base::time::relative_time(c.last_active, now), where)});
    }
    return Spec{std::move(q)};
}

Spec auto_spec(std::string id) { return Spec{Auto{std::move(id)}}; }

Spec pick_list_spec(const std::vector<Candidate>& offline, std::int64_t now) {
    Question q{.kind = Question::Kind::Pick,
               .header = "Agent",
               .question = "Which agent to launch?",
               .options = {},
               .body_addendum = std::nullopt};
    std::vector<std::string> lines{"All known agents in this repo:"};
    for (std::size_t i = 0; i < offline.size(); ++i) {
        const auto& c = offline[i];
        const std::string age = base::time::relative_time(c.last_active, now);
        // Every offline agent gets an addendum line, but only the first three become options; the
        // rest can be typed as Other.
        if (i < kMaxOptions) q.options.push_back({c.id, age});
        lines.push_back(fmt::format("- {} — {}", c.id, age));
    }
    lines.push_back("");
    lines.push_back("(Or type a different name as 'Other'.)");
    q.body_addendum = join_lines(lines);
    return Spec{std::move(q)};
}

Spec build_pick_spec() {
    const std::vector<Candidate> candidates = read_candidates();
    const std::int64_t now = base::time::now_epoch_secs();
    // Computed once so that every perch's recorded cwd is compared to the same folder.
    const fs::path canonical_cwd = canonical_or_same(current_folder());

    // No usable entry (none at all, or only invalid ones): the project has no agents to offer.
    if (candidates.empty()) return prompt_new_spec();

    std::vector<Candidate> online, offline;
    for (const auto& c : candidates)
        (state::perch::is_online(c.id) ? online : offline).push_back(c);
    sort_candidates(online);
    sort_candidates(offline);

    // If every agent is live, the user can only fork. A single offline agent is launched without
    // asking. For example, a (online) with b and c (offline) gives a pick question for b and c.
    if (offline.empty()) return all_live_spec(online, now, canonical_cwd);
    if (offline.size() == 1) return auto_spec(offline.front().id);
    return pick_list_spec(offline, now);
}

Spec build_resolve_spec(std::string_view name) {
    Resolve r{.name = std::string(name),
              .error = std::nullopt,
              .in_this_repo_history = false,
              .live = false,
              .other_repos = {}};
    // An invalid name returns at once with only error set, so no file is read for it.
    if (const auto valid = base::id_validate::validate_live_agent_id(name); !valid) {
        r.error = fmt::format("invalid id: {}", valid.error().message());
        return Spec{std::move(r)};
    }

    for (const auto& c : read_candidates())
        if (c.id == name) r.in_this_repo_history = true;

    const fs::path canonical_cwd = canonical_or_same(current_folder());
    auto add_repo = [&](std::string repo) {
        if (std::find(r.other_repos.begin(), r.other_repos.end(), repo) == r.other_repos.end())
            r.other_repos.push_back(std::move(repo));
    };
    // A failed enumeration reads as no perches, which leaves live false and other_repos empty.
    for (const auto& [folder, info] :
         state::perches::enumerate_perches().value_or(state::perches::Listed{})) {
        if (state::zibery::is_worker_perch(folder) || info.zib_id != name) continue;
        // Any matching online perch sets live, including one in the current folder that is skipped
        // just below.
        if (state::perch::is_online(folder)) r.live = true;
        if (info.cwd) {
            if (canonical_or_same(base::path_text::from_utf8(*info.cwd)) == canonical_cwd) continue;
            // Only the folder's last component is kept, so two folders both named "app" give one
            // entry.
            if (auto repo = last_component(*info.cwd); repo && base::utf8::valid(*repo))
                add_repo(std::move(*repo));
        } else if (!r.in_this_repo_history) {
            add_repo("<unknown>");
        }
    }
    return Spec{std::move(r)};
}

Spec build_spec(std::optional<std::string_view> resolve) {
    return resolve ? build_resolve_spec(*resolve) : build_pick_spec();
}

int run(std::optional<std::string_view> resolve) {
    // Always indented; the newline is written separately, and stdout is flushed before returning
    // 0.
    const std::string text = build_spec(resolve).to_json(true);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    return 0;
}

}  // namespace live::pick_spec
