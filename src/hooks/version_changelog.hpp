#pragma once
// The plugin version the user was last told about, the plugin's change log, and the one notice a
// session gets after an update: a deferred row from "version-change" holding the
// <kvr-version-changelog> block, which the delivery hooks show as an informational item.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace hooks::version_changelog {

// (major, minor, patch), compared major first.
using VersionTuple = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>;

// The sender id of the notice row.
inline constexpr std::string_view kNoticeSender = "version-change";

// KVR_OVERRIDE_PKG_VERSION when set and not empty (unchecked), else this build's version.
std::string current_version();

// Exactly three "."-separated non-empty runs of ASCII digits.
bool is_plain_semver(std::string_view text);
// Nothing unless plain and every part fits 32 bits.
std::optional<VersionTuple> parse_semver_tuple(std::string_view text);

// <home>/last-seen-version.json
std::filesystem::path sentinel_path();
// The sentinel's version when the file holds {"version": <plain version>}; else nothing.
std::optional<std::string> read_sentinel();
// {"version":"<version>"}, replaced whole.
std::expected<void, std::string> write_sentinel(std::string_view version);

// One accepted "## [X.Y.Z] - YYYY-MM-DD" section.
struct ChangelogEntry {
    VersionTuple version;
    std::string date;
    std::string body;      // the lines up to the next accepted heading, joined with "\n"
    std::size_t line = 0;  // the heading's line, counted from 1
    bool operator==(const ChangelogEntry&) const = default;
};

std::optional<std::pair<VersionTuple, std::string>> parse_h2(std::string_view line);
std::vector<ChangelogEntry> parse_changelog(std::string_view text);
// Entries with low < version <= high, oldest first (stable for equal versions).
std::vector<std::reference_wrapper<const ChangelogEntry>> sections_between(
    const std::vector<ChangelogEntry>& entries, const VersionTuple& low, const VersionTuple& high);

// $CLAUDE_PLUGIN_ROOT/CHANGELOG.md when it is a regular file.
std::optional<std::filesystem::path> resolve_changelog_path();
struct Changelog {
    std::filesystem::path path;
    std::string text;
};
// That file and its whole text, when it reads as UTF-8.
std::optional<Changelog> load_changelog();

// The whole notice block. Pure; a step count of 0 is written as it is. `changelog_path` is
// where the change log was read, which the notice names; nothing when it could not be read.
std::string build_block_reason(std::string_view old_version, std::string_view new_version,
                               const std::optional<std::string>& old_date,
                               const std::optional<std::string>& new_date, std::size_t step_count,
                               const std::optional<std::string>& changelog_path);

// Compares the running version with the sentinel; after an update, advances the sentinel and
// queues the notice for `self_id`. False exactly when the notice was queued.
bool version_prompt(std::string_view self_id);

// `version-remind OLD`: moves the sentinel back. The exit status.
int run_version_remind(std::string_view old_version);

}  // namespace hooks::version_changelog
