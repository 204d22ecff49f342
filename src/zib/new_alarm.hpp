#pragma once
// One-shot timed reminders of a Self: the alarm file <pulses>/<id>.json, the time and body
// grammar of `new-alarm`, and the firing that the Self's own poll runs. A fired alarm becomes
// an ordinary spooled message from the Self to itself.
//
// Every read-modify-write of an alarm file (the command's append, the poll's drain) holds an
// exclusive lock on the file's name with ".lock" appended, so neither writer drops the
// other's change.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zib::new_alarm {

namespace fs = std::filesystem;

struct AlarmEntry {
    std::int64_t epoch = 0;  // Unix seconds at which the alarm falls due
    std::string message;
    bool operator==(const AlarmEntry&) const = default;
};

// Whole Unix seconds now; throws Stop "System clock before UNIX epoch" before 1970.
std::int64_t now_secs();

// "+<relative>" or an absolute time, as Unix seconds; the error text otherwise. The text is
// not trimmed. A result too large for the local calendar is refused as out of range.
std::expected<std::int64_t, std::string> parse_time_spec(std::string_view spec);
// Seconds of "Nm", "Nh" or "NhMm" (`rest` is the time text after its "+"); N and M may carry a
// sign. An amount beyond 64 bits gives "time spec out of range in '<rest>'".
std::expected<std::int64_t, std::string> parse_relative_spec(std::string_view rest);
// Unix seconds of an RFC 3339 time with offset, or of a naive "%Y-%m-%dT%H:%M:%S" read as
// local time; a naive time in a clock-change gap or overlap gives
// "ambiguous local datetime '<spec>'".
std::expected<std::int64_t, std::string> parse_absolute_spec(std::string_view spec);

// The reminder body: the positional words joined by one space when they hold more than white
// space, else the message file (trailing CR/LF stripped), else standard input read from
// `stdin_fd` to its end (the same stripping). Errors are the "NEW-ALARM-INVALID: " texts.
std::expected<std::string, std::string> resolve_body(const std::vector<std::string>& message,
                                                     const std::optional<fs::path>& message_file,
                                                     int stdin_fd);
std::expected<std::string, std::string> resolve_body(const std::vector<std::string>& message,
                                                     const std::optional<fs::path>& message_file);

// True when the text looks like a path that an MSYS-style shell made out of a message
// ("/usr/...", "C:/Program Files/Git/...", ...).
bool is_msys_mangled(std::string_view text);

struct Loaded {
    std::vector<AlarmEntry> entries;
    std::optional<fs::file_time_type> mtime;  // none when no file exists or it has no time
};
// The file's entries and modification time. Never fails: a missing, unreadable or malformed
// file reads as no entries, a bad element is skipped.
Loaded load_with_mtime(const fs::path& path);

// Replaces the file with `entries` ("[]" when empty, else the two-space indented array):
// written beside it under a temporary name, renamed over it, then flushed to disk. Returns
// the failure; a list that cannot be turned into JSON (invalid UTF-8) leaves the file as it
// was. No folder is created.
std::expected<void, std::string> try_write_back(const fs::path& path,
                                                const std::vector<AlarmEntry>& entries);
// The same, failures ignored.
void write_back(const fs::path& path, const std::vector<AlarmEntry>& entries);

// The smallest epoch strictly after now, or none.
std::optional<std::int64_t> next_pulse_epoch(const std::vector<AlarmEntry>& entries);

// Spools one "TIMED PULSE" message for `entry` into `target`'s own spool. Failures of the
// spool write are logged ("[FIRE-ERROR] ...", "[FIRE-PANIC] ...") and contained; returns
// whether the message was stored. Only an uncreatable zibery folder throws Stop.
bool fire_entry(const AlarmEntry& entry, std::string_view target);

struct FireOutcome {
    std::vector<AlarmEntry> remaining;  // not yet due, plus due ones whose firing failed
    std::size_t fired = 0;              // entries stored in the spool
};
// Fires every entry due at now (epoch <= now), in order.
FireOutcome fire_expired_inline(const std::vector<AlarmEntry>& entries, std::string_view target);

// The poll's firing step. When the cache holds a due entry: under the file's lock, reloads
// the file (entries added since the cache was loaded are kept), fires what is due, writes
// back the rest (with any entry whose firing failed, for the next try) and sets the cache to
// that list. When nothing in the cache is due, the file is not touched.
void drain_due_into_cache(std::vector<AlarmEntry>& cache, std::string_view target,
                          const fs::path& path);

// The `new-alarm` command: adds one entry to the Self's alarm file. Prints one confirmation
// line on standard output and returns 0, or prints the error on standard error and returns 1.
int run(const std::string& self_id, const std::string& time_spec,
        const std::optional<fs::path>& message_file, const std::vector<std::string>& message);
// The same with standard input read from `stdin_fd`.
int run(const std::string& self_id, const std::string& time_spec,
        const std::optional<fs::path>& message_file, const std::vector<std::string>& message,
        int stdin_fd);

}  // namespace zib::new_alarm
