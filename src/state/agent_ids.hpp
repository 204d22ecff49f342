#pragma once
// The project's agent-ids file, .claude/LIVE_AGENT_IDS.json: which live-agent ids this project
// has used, when each was last active, and which one was started or revived last.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace state::agent_ids {

struct AgentEntry {
    std::string id;
    std::string last_active;  // UTC, "%Y-%m-%dT%H:%M:%SZ"
    bool operator==(const AgentEntry&) const = default;
};

struct AgentIds {
    std::uint32_t version = 2;    // as read; every write stores 2
    std::vector<AgentEntry> ids;  // in order of first stamp
    std::string last_used;        // last started or revived id; empty when none
    bool operator==(const AgentIds&) const = default;
};

// Why an id is stamped. Order is the numbering (0..4). Only Start and Revive set last_used.
enum class BumpKind { Start, Revive, Reattach, Commune, EchoCommune };

// ".claude/LIVE_AGENT_IDS.json", relative to the current folder.
std::filesystem::path default_path();

// The file's content. Never fails: a missing, unreadable or non-UTF-8 file reads as empty
// (version 2), and so does one that is no plain file of at most 1 MiB (a link, a FIFO, a
// device); malformed JSON too, after one line on standard error. Bare-string entries
// (version 1) and entries without a stamp get the file's modification time. Entries with an
// empty id are left out, whatever their form.
AgentIds read_from(const std::filesystem::path& path);
AgentIds read();

// Writes `ids` as version 2, indented by two blanks, replacing the file whole; creates the
// missing parent folders. Entries with an empty id are left out, as reading would drop them.
// Returns the error of the creation, the write or the rename.
std::expected<void, std::string> write_to(const std::filesystem::path& path, const AgentIds& ids);

// Stamps `id` with the current time (appending it when new) and, for Start and Revive, makes it
// last_used. Stamps from several processes are serialised through a lock file beside the file.
// Reports nothing: a failed write loses the stamp. A file that is there but no plain file of
// at most 1 MiB is left as it is.
void bump_at(const std::filesystem::path& path, std::string_view id, BumpKind kind);
void bump(std::string_view id, BumpKind kind);

// The current UTC time, whole seconds, "%Y-%m-%dT%H:%M:%SZ".
std::string current_iso_utc();

// Unix seconds of an RFC 3339 date-time ("Z" or a numeric offset); 0 when it does not parse.
std::int64_t iso_to_epoch(std::string_view text);

// The file's modification time, UTC, "%Y-%m-%dT%H:%M:%SZ"; "1970-01-01T00:00:00Z" when it
// cannot be had or lies before 1970.
std::string file_mtime_iso(const std::filesystem::path& path);

}  // namespace state::agent_ids
