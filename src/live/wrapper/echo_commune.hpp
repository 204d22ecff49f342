#pragma once
// The echo commune: a short host run condenses the Self's recent transcript into a brief that
// is mailed to its psyche (and, after /clear or /compact, to the Self as well).
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <variant>
#include <vector>

#include "platform/spawn.hpp"

namespace live::wrapper::echo_commune {

// ---- The host run.

// Everything the summariser's `claude` run is started with; the environment is given as
// changes to the summariser's own.
struct HaikuCommand {
    std::string program;
    std::vector<std::string> args;
    std::filesystem::path cwd;
    std::vector<std::pair<std::string, std::string>> env_set;
    std::vector<std::string> env_remove;
    bool hide_window = false;
};

// The run with its fifteen arguments: working folder `cwd`, `--add-dir` for `dir_a` and `dir_b`.
HaikuCommand build_haiku_command(const std::filesystem::path& cwd, std::string_view dir_a,
                                 std::string_view dir_b);

// `base` with the command's removals and settings applied (names compared as the platform does).
platform::spawn::EnvPairs child_env(platform::spawn::EnvPairs base, const HaikuCommand& cmd);

// ---- The excerpt.

// True when a transcript line is something the user typed or the model said or thought,
// stamped strictly after `last_epoch`.
bool keep_line(std::string_view line, std::int64_t last_epoch);

struct ExcerptCounts {
    std::uint64_t bytes = 0;
    std::uint64_t lines = 0;
    std::uint64_t unreadable = 0;
    bool operator==(const ExcerptCounts&) const = default;
};

struct ExcerptError {
    std::error_code code;
    std::string message;
};

// The kept lines of `transcript` written to `excerpt`: the newest that fit in `max_bytes`
// together; the first kept line (from the end) that no longer fits ends the excerpt, and a line
// longer than `max_bytes` is passed over unread. The transcript is read from its end, in bounded
// memory whatever its size; lines older than the excerpt are never looked at (`unreadable`
// counts the invalid lines among those looked at). No excerpt file is made when the transcript
// cannot be opened or is no regular file.
std::expected<ExcerptCounts, ExcerptError> extract_excerpt(const std::filesystem::path& transcript,
                                                           const std::filesystem::path& excerpt,
                                                           std::int64_t last_epoch,
                                                           std::uint64_t max_bytes);

struct SourceOk {
    ExcerptCounts counts;
};
struct SourceMissing {};
struct SourceIoErr {
    std::string message;
};
using ExcerptSource = std::variant<SourceOk, SourceMissing, SourceIoErr>;

ExcerptSource excerpt_source(const std::expected<ExcerptCounts, ExcerptError>& result);
// (bytes, lines, unreadable, "ok" | "missing" | "io_err").
std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::string> excerpt_source_tag(
    const ExcerptSource& source);
// The cursor moves on unless the transcript was missing.
bool should_bump_cursor(const ExcerptSource& source);

// ---- The answer and the brief.

// The `result` text of the run's one JSON document; nothing when the output is no JSON object,
// the document says is_error, or it has no text result.
std::optional<std::string> answer_text(std::string_view output);

// Every <zib:brief>…</zib:brief> content in the answer, in order, white space around it trimmed.
// Tag names match without regard to case; an opening tag without its closing tag is no brief.
std::vector<std::string> brief_contents(std::string_view answer);

inline constexpr char kBriefNote[] = "Echo commune brief \u2014 auto-fired";

using DeliverToPsyche = std::function<void(std::string_view target, std::string_view body)>;
using DeliverToSelf =
    std::function<void(std::string_view target, std::string_view from, std::string_view body)>;

// One envelope per non-empty content: to the psyche, then (when asked) the same text to the Self.
void dispatch_commune_markers(std::string_view self_id, std::string_view psyche_id,
                              const std::vector<std::string>& contents, std::string_view timestamp,
                              bool forward_to_self, const DeliverToPsyche& to_psyche,
                              const DeliverToSelf& to_self);

// ---- One run per agent.

// The file beside which a run holds its lock ("<psyche perch>/echo-commune.lock") from the
// start of its work to its end.
std::filesystem::path run_lock_target(std::string_view psyche_id);

// True while a summariser run for `psyche_id` holds its lock. Never waits.
bool run_in_progress(std::string_view psyche_id);

// ---- The command.

// Newest transcript bytes a run hands to the host.
inline constexpr std::uint64_t kMaxExcerptBytes = 256 * 1024;

// The transcript of `session_uuid` for a Self working in `self_cwd`.
std::filesystem::path transcript_path(const std::filesystem::path& projects_root,
                                      std::string_view self_cwd, std::string_view session_uuid);

// The text handed to the host run on its standard input.
std::string build_prompt(std::string_view self_id, const std::filesystem::path& excerpt,
                         const ExcerptCounts& counts);

// `_echo-commune`: 0 when the briefs went out or there was nothing new to summarise, 1 otherwise.
// A run that finds another run for the same psyche under way waits for it to end, then starts
// from the cursor that run left.
int run(bool force, bool forward_to_self, const std::string& session_uuid,
        const std::string& self_id, const std::string& psyche_id);

}  // namespace live::wrapper::echo_commune
