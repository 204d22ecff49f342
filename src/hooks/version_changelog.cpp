/*
 * Decides, once per change of the plugin's version, whether to queue a changelog notice for a
 * Self, and keeps the last version seen in a small JSON sentinel file. version_prompt reads the
 * sentinel and compares it with current_version. It counts the releases in between from the change
 * log's H2 headings (parse_changelog, sections_between), or from the minor numbers when the log
 * cannot be loaded. It then advances the sentinel and spools the block that build_block_reason
 * renders. Because the sentinel moves before the message is queued, a failed enqueue loses that
 * notice rather than repeating it. run_version_remind writes an older version into the sentinel,
 * so a later check announces the change again.
 */
#include "hooks/version_changelog.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/path_text.hpp"
#include "base/utf8.hpp"
#include "base/version.hpp"
#include "messaging/event.hpp"
#include "platform/env.hpp"
#include "platform/env_names.hpp"
#include "platform/file_io.hpp"
#include "state/spool.hpp"
#include "state/zibery.hpp"

namespace hooks::version_changelog {

namespace fs = std::filesystem;

namespace {

// The UTF-8 byte order mark; strip_bom skips it at the start of the whole change log and again at
// the start of each heading line.
constexpr std::string_view kBom = "\xEF\xBB\xBF";
// A sentinel is a few dozen bytes; anything much larger is not ours.
constexpr std::size_t kMaxSentinelBytes = 64 * 1024;
// Many years of releases fit in a small fraction of this.
constexpr std::size_t kMaxChangelogBytes = 8 << 20;

// {path} is the change log's path as the hook found it: Claude's shell tool knows no
// CLAUDE_PLUGIN_ROOT.
constexpr std::string_view kReadableInstructions =
    "Render an AskUserQuestion to confirm whether the user wants to see the changelog for this "
    "KVR plugin update.\n"
    "\n"
    "Before invoking AskUserQuestion, write one short pre-question line that names the version "
    "transition (and dates if both <old_date> and <new_date> are non-empty), e.g. "
    "\"{question}\"{suffix}.\n"
    "\n"
    "Then invoke AskUserQuestion with EXACTLY these three options (labels verbatim, do not "
    "paraphrase):\n"
    "\n"
    "  1. \"Yes, full changelog\" \u2014 On selection: read {path} and print every H2 section "
    "where {old} < version <= {new}, verbatim markdown (preserve the original H2 lines, bullet "
    "structure, and any H3 subsections). Render in the order they appear in the file (newest "
    "first). Do not summarize, do not paraphrase.\n"
    "\n"
    "  2. \"Yes, highlights only\" \u2014 On selection: read {path} and synthesize 2-5 "
    "highlight bullets across the H2 sections where {old} < version <= {new}. Pick 2-5 most "
    "impactful feature adds and fixes across the range. Prefer items that change user-facing "
    "behavior. Skip purely-internal refactors and test-only changes. Append exactly this pointer "
    "at the end: \"See {path} for full detail.\"\n"
    "\n"
    "  3. \"Skip\" \u2014 On selection: take no action. Acknowledge briefly (\"OK, skipping.\") "
    "and continue with the user's prior intent.\n"
    "\n"
    "If the user provides freeform input via AskUserQuestion's \"Other\" option, treat all "
    "continuation phrases (later / not now / ignore / stop asking / no) as \"Skip\".\n"
    "\n"
    "When the question text mentions multiple versions (step_count > 1), the multi-version skip "
    "rendering applies: \"Yes, full changelog\" prints ALL interim H2 sections (not just the "
    "endpoints).\n"
    "\n"
    "After completing the user's choice, return control to whatever the user was working on "
    "before this prompt.";

// Used when load_changelog gives nothing. It has two positional placeholders, filled with the old
// and new version, and names no path.
constexpr std::string_view kUnreadableInstructions =
    "Render an AskUserQuestion to confirm whether the user wants to acknowledge the KVR plugin "
    "update.\n"
    "\n"
    "The detailed changelog is NOT available right now \u2014 $CLAUDE_PLUGIN_ROOT/CHANGELOG.md "
    "was not readable at hook time. Do NOT attempt to read the file; you have only the metadata "
    "in the block payload.\n"
    "\n"
    "Before invoking AskUserQuestion, write one short pre-question line such as: \"KVR plugin "
    "updated v{} \u2192 v{}. Detailed changelog not available right now.\"\n"
    "\n"
    "Then invoke AskUserQuestion with EXACTLY these three options (labels verbatim, do not "
    "paraphrase):\n"
    "\n"
    "  1. \"Yes, full changelog\" \u2014 On selection: respond briefly that the changelog file is "
    "not available right now. Suggest the user check the repository's CHANGELOG.md directly "
    "(e.g., on GitHub). Do NOT attempt to fetch $CLAUDE_PLUGIN_ROOT/CHANGELOG.md.\n"
    "\n"
    "  2. \"Yes, highlights only\" \u2014 On selection: respond briefly that the changelog file is "
    "not available right now and you cannot summarize. Suggest the user check the repository's "
    "CHANGELOG.md directly. Do NOT attempt to fetch $CLAUDE_PLUGIN_ROOT/CHANGELOG.md.\n"
    "\n"
    "  3. \"Skip\" \u2014 On selection: take no action. Acknowledge briefly (\"OK, skipping.\") "
    "and continue with the user's prior intent.\n"
    "\n"
    "If the user provides freeform input via AskUserQuestion's \"Other\" option, treat all "
    "continuation phrases (later / not now / ignore / stop asking / no) as \"Skip\".\n"
    "\n"
    "After completing the user's choice, return control to whatever the user was working on "
    "before this prompt.";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Removes at most one leading mark; text without one is returned unchanged.
std::string_view strip_bom(std::string_view text) {
    if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
    return text;
}

// Checks the YYYY-MM-DD shape only: exactly ten characters, dashes at offsets 4 and 7, digits
// elsewhere. Month and day ranges are not checked.
bool is_date(std::string_view s) {
    if (s.size() != 10) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (i == 4 || i == 7) {
            if (s[i] != '-') return false;
        } else if (!is_digit(s[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

// When KVR_OVERRIDE_PKG_VERSION yields a value, it replaces the built-in ZIB_VERSION, so that text
// is what the sentinel is compared with and written as.
std::string current_version() {
    if (auto v = platform::env::get(platform::env_name::KVR_OVERRIDE_PKG_VERSION)) return *v;
    return ZIB_VERSION;
}

// Exactly three non-empty, dot-separated runs of ASCII digits. "1.2.3" and "01.2.3" pass. "1.2"
// fails (two parts), "1..3" fails (empty part), "1.2.3-rc" fails (non-digit), and an empty text
// fails at its first, empty part.
bool is_plain_semver(std::string_view text) {
    int parts = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        const std::string_view part = text.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (part.empty() || !std::all_of(part.begin(), part.end(), is_digit)) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts == 3;
}

// Delegates to base::version::parse_version and keeps only major, minor and patch, so tuples
// compare lexicographically in that order.
std::optional<VersionTuple> parse_semver_tuple(std::string_view text) {
    const auto version = base::version::parse_version(text);
    if (!version) return std::nullopt;
    return VersionTuple{version->major, version->minor, version->patch};
}

fs::path sentinel_path() { return state::zibery::last_seen_version_path(); }

// Gives nothing when the file is missing, larger than 64 KiB, a symbolic link, not JSON, lacking a
// text "version" member, or not plain X.Y.Z. version_prompt treats every one of these as a first
// run.
std::optional<std::string> read_sentinel() {
    const auto text = platform::file_io::read_regular_file(sentinel_path(), kMaxSentinelBytes,
                                                           platform::file_io::Links::Refuse);
    if (!text) return std::nullopt;
    const auto doc = base::json::parse(*text);
    if (!doc) return std::nullopt;
    auto version = base::json::text_member(*doc, "version");
    if (!version || !is_plain_semver(*version)) return std::nullopt;
    return version;
}

// Writes the whole file through platform::file_io::atomic_write_string as {"version":"X"}, the one
// shape read_sentinel accepts back.
std::expected<void, std::string> write_sentinel(std::string_view version) {
    return platform::file_io::atomic_write_string(sentinel_path(),
                                                  fmt::format(R"({{"version":"{}"}})", version));
}

// Accepts only "## [X.Y.Z] - " followed by a ten-character date, after dropping a leading mark and
// trailing whitespace. Anything left after the date makes is_date fail, as does a version that
// parse_semver_tuple rejects.
std::optional<std::pair<VersionTuple, std::string>> parse_h2(std::string_view line) {
    line = base::utf8::trim_end(strip_bom(line));
    if (!line.starts_with("## [")) return std::nullopt;
    line.remove_prefix(4);
    const std::size_t close = line.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const auto version = parse_semver_tuple(line.substr(0, close));
    if (!version) return std::nullopt;
    line.remove_prefix(close + 1);
    if (!line.starts_with(" - ")) return std::nullopt;
    line.remove_prefix(3);
    if (!is_date(line)) return std::nullopt;
    return std::pair{*version, std::string(line)};
}

// Splits on line feeds and drops a carriage return before each one, so CRLF files parse the same.
// A final line feed adds no empty line, because the loop stops once the text is used up.
std::vector<ChangelogEntry> parse_changelog(std::string_view text) {
    text = strip_bom(text);
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t lf = text.find('\n');
        if (lf == std::string_view::npos) {
            lines.push_back(text);
            break;
        }
        std::string_view line = text.substr(0, lf);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        text.remove_prefix(lf + 1);
    }

    // A heading's line index, kept so that each body can run up to the next heading.
    struct Heading {
        std::size_t index;
        VersionTuple version;
        std::string date;
    };
    std::vector<Heading> headings;
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (auto h = parse_h2(lines[i])) headings.push_back({i, h->first, std::move(h->second)});

    std::vector<ChangelogEntry> entries;
    for (std::size_t k = 0; k < headings.size(); ++k) {
        // A section ends at the next heading, or at the end of the file for the last one. Text
        // before the first heading belongs to no entry.
        const std::size_t end = k + 1 < headings.size() ? headings[k + 1].index : lines.size();
        std::string body;
        for (std::size_t i = headings[k].index + 1; i < end; ++i) {
            // Joins the body lines with line feeds and no trailing one. Two adjacent headings give
            // an empty body. The last field stored is index + 1, the heading's line number counted
            // from one.
            if (i > headings[k].index + 1) body += '\n';
            body += lines[i];
        }
        entries.push_back(
            {headings[k].version, headings[k].date, std::move(body), headings[k].index + 1});
    }
    return entries;
}

std::vector<std::reference_wrapper<const ChangelogEntry>> sections_between(
    const std::vector<ChangelogEntry>& entries, const VersionTuple& low, const VersionTuple& high) {
    std::vector<std::reference_wrapper<const ChangelogEntry>> out;
    for (const auto& e : entries)
        if (low < e.version && e.version <= high) out.emplace_back(e);
    std::stable_sort(out.begin(), out.end(), [](const ChangelogEntry& a, const ChangelogEntry& b) {
        return a.version < b.version;
    });
    return out;
}

// Gives nothing when CLAUDE_PLUGIN_ROOT is unset, or when CHANGELOG.md under it is not a regular
// file. The error_code overload turns a failed status query into false instead of throwing.
std::optional<fs::path> resolve_changelog_path() {
    const auto root = platform::env::get(platform::env_name::CLAUDE_PLUGIN_ROOT);
    if (!root) return std::nullopt;
    fs::path path = base::path_text::from_utf8(*root) / "CHANGELOG.md";
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    return path;
}

// Also gives nothing for a file over 8 MiB (8 << 20 bytes) or one that is not valid UTF-8.
// version_prompt then falls back to counting minor versions and to the unreadable instructions.
std::optional<Changelog> load_changelog() {
    auto path = resolve_changelog_path();
    if (!path) return std::nullopt;
    // The plugin's own file, which a link may well stand for; a hook never blocks on it.
    auto text = platform::file_io::read_regular_file(*path, kMaxChangelogBytes,
                                                     platform::file_io::Links::Follow);
    if (!text || !base::utf8::valid(*text)) return std::nullopt;
    return Changelog{std::move(*path), std::move(*text)};
}

// Example: old 1.2.0, new 1.3.0 and step_count 1 give "KVR plugin updated v1.2.0 → v1.3.0. Print
// changelog?". With step_count 3, " (3 versions)" is added before the full stop. Missing dates
// become empty elements, and a missing path shows as NOT_RESOLVED.
std::string build_block_reason(std::string_view old_version, std::string_view new_version,
                               const std::optional<std::string>& old_date,
                               const std::optional<std::string>& new_date, std::size_t step_count,
                               const std::optional<std::string>& changelog_path) {
    const std::string od = old_date.value_or("");
    const std::string nd = new_date.value_or("");
    const std::string question =
        step_count == 1
            ? fmt::format("KVR plugin updated v{} \u2192 v{}. Print changelog?", old_version,
                          new_version)
            : fmt::format("KVR plugin updated v{} \u2192 v{} ({} versions). Print changelog?",
                          old_version, new_version, step_count);
    // The release-date suffix is added only when both dates are non-empty, matching what the
    // instructions tell the model to show.
    const std::string suffix =
        !od.empty() && !nd.empty() ? fmt::format(" (released {} \u2192 released {})", od, nd) : "";
    // fmt::runtime is needed because the templates are string_view constants, not compile-time
    // format strings. The readable template takes named arguments, while the unreadable one takes
    // two positional arguments.
    const std::string instructions =
        changelog_path
            ? fmt::format(fmt::runtime(kReadableInstructions), fmt::arg("question", question),
                          fmt::arg("suffix", suffix), fmt::arg("old", old_version),
                          fmt::arg("new", new_version), fmt::arg("path", *changelog_path))
            : fmt::format(fmt::runtime(kUnreadableInstructions), old_version, new_version);
    return fmt::format(
        "<kvr-version-changelog>\n"
        "  <old>{}</old>\n"
        "  <new>{}</new>\n"
        "  <old_date>{}</old_date>\n"
        "  <new_date>{}</new_date>\n"
        "  <step_count>{}</step_count>\n"
        "  <changelog_path>{}</changelog_path>\n"
        "  <instructions>\n"
        "{}\n"
        "  </instructions>\n"
        "</kvr-version-changelog>",
        old_version, new_version, od, nd, step_count,
        changelog_path ? std::string_view(*changelog_path) : std::string_view("NOT_RESOLVED"),
        instructions);
}

// Returns false only when a notice was spooled. Every early exit, including a failed sentinel
// write or a failed enqueue, returns true.
bool version_prompt(std::string_view self_id) {
    const std::string current = current_version();
    const auto seen = read_sentinel();
    if (!seen) {
        // The first check only records where the user stands.
        (void)write_sentinel(current);
        return true;
    }
    const std::string& old = *seen;
    // read_sentinel has already checked the stored version, so the plain-semver test below matters
    // mainly for an overridden current version.
    if (old == current) return true;
    if (!is_plain_semver(old) || !is_plain_semver(current)) return true;

    // Used as a range bound whenever parse_semver_tuple gives nothing for either side.
    const VersionTuple zero{0, 0, 0};
    const auto old_tuple = parse_semver_tuple(old);
    const auto new_tuple = parse_semver_tuple(current);
    // The sentinel only moves forward. Sessions started before an update run the older build
    // until their own restart, and share this one sentinel: were it to follow them back, every
    // session would announce the change again, in both directions.
    if (old_tuple && new_tuple && *new_tuple < *old_tuple) return true;
    std::optional<std::string> old_date;
    std::optional<std::string> new_date;
    // Starts at one so that a change with no countable releases still reads as a single step.
    std::size_t steps = 1;
    const auto changelog = load_changelog();
    if (changelog) {
        const auto entries = parse_changelog(changelog->text);
        const VersionTuple low = old_tuple.value_or(zero);
        const VersionTuple high = new_tuple.value_or(zero);
        // Counts the change-log sections in (old, new]. Each date comes from the first entry whose
        // version equals that end of the range.
        steps = sections_between(entries, low, high).size();
        for (const auto& e : entries) {
            if (!old_date && e.version == low) old_date = e.date;
            if (!new_date && e.version == high) new_date = e.date;
        }
    } else if (old_tuple && new_tuple && *old_tuple < *new_tuple &&
               std::get<0>(*old_tuple) == std::get<0>(*new_tuple)) {
        // Without a change log, and only within one major version, the minor numbers give the step
        // count: 1.2.5 to 1.5.0 gives 3. A patch-only change such as 1.2.3 to 1.2.7 gives 0.
        steps = std::get<1>(*new_tuple) - std::get<1>(*old_tuple);
    }
    // Raises a count of 0 to 1: a patch-only change, or a change log with no sections in the
    // range.
    steps = std::max<std::size_t>(steps, 1);

    // Advance first: the notice is offered at most once per change of version.
    if (!write_sentinel(current)) return true;

    // The path goes in with forward slashes, as the hook found it, because the model's shell tool
    // has no CLAUDE_PLUGIN_ROOT to expand.
    const std::string block = build_block_reason(
        old, current, old_date, new_date, steps,
        changelog ? std::optional(base::path_text::to_forward_slash(changelog->path))
                  : std::nullopt);
    // Calls base::stop if the rendered block has the INIT_SIGNOFF envelope shape, so a version
    // notice is never taken for that event.
    if (messaging::event::is_init_signoff_envelope(block))
        base::stop(
            "version-change body must not match INIT_SIGNOFF envelope shape (regression 30c0144)");
    // Queued under kNoticeSender in the zibery folder. On failure the sentinel has already
    // advanced, so this change is not offered again.
    const auto queued = state::spool::spool_message_deferred(self_id, kNoticeSender, block,
                                                             state::zibery::zibery_dir());
    if (!queued) {
        fmt::print(stderr, "version-change: failed to enqueue zib message: {}\n",
                   queued.error().message);
        return true;
    }
    return false;
}

// Returns the process exit status: 1 with a message on standard error when the argument is not
// X.Y.Z or the write fails, else 0. When the written version is below the current one, the next
// version_prompt offers the notice again.
int run_version_remind(std::string_view old_version) {
    if (!is_plain_semver(old_version)) {
        std::fputs("error: <old version> must match X.Y.Z semver\n", stderr);
        return 1;
    }
    if (auto written = write_sentinel(old_version); !written) {
        fmt::print(stderr, "error: write sentinel: {}\n", written.error());
        return 1;
    }
    return 0;
}

}  // namespace hooks::version_changelog
