#pragma once
// The alarm store of a Self: the file <pulses>/<id>.json holding one JSON array of
// {"epoch", "message"} entries, and the firing that the Self's own poll runs. A fired alarm
// becomes an ordinary spooled message from the Self to itself.
//
// Every read-modify-write of an alarm file (the command's append, the poll's drain) holds the
// file's lock (platform::file_lock), so neither writer drops the other's change.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/alarm_file.hpp"
#include "state/db.hpp"

namespace cmd::new_alarm {

namespace fs = std::filesystem;

using state::alarm_file::AlarmEntry;
using state::alarm_file::parse_alarms;
// The file text of `entries`: "[]" when empty, else the two-space indented array. Fails when a
// message is not valid UTF-8, which could not be read back.
std::expected<std::string, std::string> alarms_text(const std::vector<AlarmEntry>& entries);

using state::alarm_file::read_alarm_file;

struct Loaded {
    std::vector<AlarmEntry> entries;
    std::optional<fs::file_time_type> mtime;  // none when no file exists or it has no time
};
// The file's entries and modification time. Never fails: a missing, unreadable or malformed
// file reads as no entries, a bad element is skipped.
Loaded load_with_mtime(const fs::path& path);
// The file's entries for a writer that will replace the file: none when no file exists or it
// is blank; the reason when it exists but cannot be read or parsed, so that it is kept.
std::expected<std::vector<AlarmEntry>, std::string> load_for_update(const fs::path& path);

// Replaces the file with alarms_text(entries): written beside it under a temporary name,
// renamed over it, then flushed to disk. Returns the failure; a list that cannot be turned
// into text leaves the file as it was. No folder is created.
std::expected<void, std::string> try_write_back(const fs::path& path,
                                                const std::vector<AlarmEntry>& entries);

// The smallest epoch strictly after now, or none.
std::optional<std::int64_t> next_pulse_epoch(const std::vector<AlarmEntry>& entries);

// Spools one "TIMED PULSE" message for `entry` into `target`'s own spool. Failures of the
// spool write are logged ("[FIRE-ERROR] ...", "[FIRE-PANIC] ...") and contained; returns
// whether the message was stored. Only an uncreatable zibery folder throws Stop.
bool fire_entry(const AlarmEntry& entry, std::string_view target);

struct FireOutcome {
    std::vector<AlarmEntry> remaining;          // not yet due, plus due ones whose firing failed
    std::size_t fired = 0;                      // entries stored in the spool
    std::vector<AlarmEntry> fired_entries;      // those entries, in order
    std::optional<state::db::DbError> failure;  // why the first failed firing failed
};
// Fires every entry due at now (epoch <= now), in order.
FireOutcome fire_expired_inline(const std::vector<AlarmEntry>& entries, std::string_view target);

// Where a poll remembers the alarms it fired but could not remove from an alarm file that
// cannot be rewritten: <perch folder>/.fired-alarms.json, in the alarm file's format.
fs::path fired_record_path(std::string_view target);

// The poll's firing step. When the cache holds a due entry: under the file's lock, reloads
// the file (entries added since the cache was loaded are kept), fires what is due, writes
// back the rest (with any entry whose firing failed, for the next try) and sets the cache to
// that list. When the file cannot be rewritten, the fired entries go to the fired record so
// that no later drain fires them again; the record is dropped once a rewrite succeeds. When
// nothing in the cache is due, the file is not touched. Returns why the first entry that could
// not be fired failed (each failure is said on standard error); nothing when none failed.
std::optional<state::db::DbError> drain_due_into_cache(std::vector<AlarmEntry>& cache,
                                                       std::string_view target,
                                                       const fs::path& path);

}  // namespace cmd::new_alarm
