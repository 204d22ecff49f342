#pragma once
// The perch: where its files are, whether it is online, bringing it online and taking it
// offline, asking its poll to stop, and the one edit of its record. Every command that asks or
// changes any of this (the poll and setup, stop, clean-up, sign-off, the live commands, the
// spine, doctor, the listings and the picker) asks here, so that all of them agree.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "state/perch_record.hpp"
#include "state/zibery.hpp"

namespace state::perch {

namespace fs = std::filesystem;
using state::perch_record::InfoJson;
using state::perch_record::PerchState;

// ---- Paths (state::zibery's builders: each may stop the program as they do).

using Files = state::zibery::PerchFiles;
Files files(std::string_view id);

// ---- Its processes: the one identity rule.

// What a record tells of a process it names.
enum class Process {
    Running,  // the very process the record names runs: same pid and start token
    Gone,     // no process has the pid, or another one does (another start token)
    Unsure,   // a record of an older build, without a start token, whose pid runs
};
// A recorded process is known by its pid and its start token (platform::process_identity).
// Without a token (a record of an older build) a running pid is Unsure, unless that process
// started after `written` (the record's last write, Unix seconds), which makes it another one.
Process judge(std::uint32_t pid, std::optional<std::uint64_t> start,
              std::optional<std::int64_t> written = std::nullopt);

// The process a perch record names while it is still the one that wrote the record: its
// numeric pid when that process is Running; nothing otherwise, a text pid or a record without
// pid_start included. The only process a command may signal for a perch.
std::optional<std::uint32_t> listener(const InfoJson& record);

// Whether the record names a listening process that runs, or may (a record of an older build).
bool listener_runs(const InfoJson& record, std::optional<std::int64_t> written = std::nullopt);

// The listening process of the perch `id` while its ready file is there and its record names a
// process that runs, or may (listener_runs): a spine's, say. Not the online rule: a perch whose
// Claude Code process is gone may still have one.
std::optional<std::uint32_t> running_listener(std::string_view id);

// A process a perch lives by: its listener (a numeric pid), or its session's Claude Code
// process (`parent_pid`; for a poll of a psyche, its wrapper).
struct Keeper {
    std::uint32_t pid = 0;
    std::optional<std::uint64_t> start;
    bool session = false;  // the recorded Claude Code process, not a listener
};

// The session's process a perch's poll watches and ends with: the recorded Claude Code process,
// when the record knows it exactly (parent_pid with its start token). Nothing otherwise, nor for
// a spine's or a touch loop's perch, which run detached from whatever started them.
std::optional<Keeper> session_process(const InfoJson& record);

// The first of the perch's processes that is Gone, or nothing while all of them run (or may):
// its listener when the record names one, and its session's process. A perch without a listener
// (a text pid such as "BUSY") is judged by its session's process alone, exactly known or not; a
// perch with one by that process too when the record knows it exactly (session_process), so
// that a poll left running by a session killed outright no longer counts. A record naming
// neither has nothing to ask, so the perch counts as alive.
std::optional<Keeper> gone_keeper(const InfoJson& record,
                                  std::optional<std::int64_t> written = std::nullopt);

// Whether the Claude Code session a record names lives: its recorded Claude Code process when
// there is one, else its listener; a record naming neither counts as alive. Not the online rule:
// a Self's session outlives the polls that come and go in it.
bool session_lives(const InfoJson& record, std::optional<std::int64_t> written = std::nullopt);

// True when the record's Claude Code process is `pid`: the same pid, and the same process when
// the record has its start token.
bool names_session_process(const InfoJson& record, std::uint32_t pid);

// ---- Online.

// The online rule, the one answer to "is this perch online": its ready file is there, its
// record is usable, and none of its processes is gone (gone_keeper). `record` is null when the
// record is missing or unusable; `written` is when it was last written. Every listing, the
// picker, whoami, doctor and the live commands ask this.
bool is_online(bool ready_present, const InfoJson* record,
               std::optional<std::int64_t> written = std::nullopt);
// The online rule for the perch `id`, read from its folder.
bool is_online(std::string_view id);

// Whether a perch marked online is still served, so that a message for it will be shown: its
// ready file is there, its record is usable, and the process it is recorded for (its session's
// Claude Code process; a psyche's wrapper) is not gone. Its listener is not asked: the session's
// hooks show what a poll killed on its own leaves waiting. What the hooks, sign-off, the idle
// mark and the wrapper's notices ask.
bool is_served(bool ready_present, const InfoJson* record,
               std::optional<std::int64_t> written = std::nullopt);
// The same for the perch `id`, read from its folder.
bool is_served(std::string_view id);

// ---- Bringing online, taking offline, stopping.

// Writes the perch record and the ready file, under the record's lock. `pid` is the listening
// process, or nothing when no process listens yet (the record then says "BUSY": online, nobody
// to end). The session id is `session`, else ZIB_SESSION_ID, else the one the record had, else
// a fresh one. Keeps what an earlier record knew of the perch (its repositories and ids), and
// adds the current folder's repositories to its history. A folder that is a symbolic link is
// refused. The id must already be valid.
std::expected<void, std::string> bring_online(std::string_view id, std::string_view mode,
                                              PerchState state,
                                              std::optional<std::uint32_t> pid = std::nullopt,
                                              const std::optional<std::string>& session = {});

// Why a perch is not to be taken, given its record; nothing when it may be.
using Refusal = std::function<std::optional<std::string>(const InfoJson& record)>;

// Takes perch `id` for `role`, under its record's lock, before anything else is written for
// it, so that two commands that want one id for different roles (a live agent's start and a
// spine's boot, say) never both have it. A record there is handed to `refuse`, and its refusal
// returned with the record left as it was; with no record (or one that does not read) an
// offline one of `role` is written (pid "BUSY", no ready file), for the command's own set-up to
// replace. Fails too as bring_online does on the folder, and when the record cannot be written.
std::expected<void, std::string> claim(std::string_view id, PerchState role, const Refusal& refuse);

// Takes a perch offline without deleting it: removes ready, poison, .idle-ready,
// .has-messages and .session-ended, and the *.msg files of inbox/. The record, the spool and
// inbox/ itself stay. Goes on past every failure; the error names the first marker that is
// still there (the perch may then still read as online), for a caller that must not report a
// stop it did not make. A folder (or an inbox/) that is a symbolic link is left alone. A stop on
// purpose: the session's return does not bring the perch back.
std::expected<void, std::string> take_offline(const fs::path& perch_folder);

// Takes a perch offline because its session ended (the session's end, or its Claude Code
// process gone), and notes so in the folder (.session-ended) when it was online till then: a
// later start of the same session, resumed in a new process, brings it back
// (return_to_session); one stopped before stays stopped. The same errors as take_offline, and
// the note when it cannot be written.
std::expected<void, std::string> end_with_session(const fs::path& perch_folder);

// Whether the perch is offline because its session ended, not because it was stopped.
bool ended_with_session(const fs::path& perch_folder);

// Notes in the perch folder that a stop was asked for now, before the perch's record is read:
// a poll that started by then and writes its record only afterwards, unseen by the stop, ends
// as soon as it sees the note. A folder that is a symbolic link is left alone.
void request_stop(const fs::path& perch_folder);

// Whether a stop was asked for the perch at or after the moment a process with `start_token`
// started (platform::process_identity). A start token of 0 (unknown) is never stopped so.
bool stop_requested_since(const fs::path& perch_folder, std::uint64_t start_token);

// Asks the perch's poll to end: notes the stop request (request_stop), then reads the record
// again, so that a poll that rewrote it meanwhile is ended and one that writes it later sees
// the request; signals its listener (that very process only, with the teardown grace) and
// drops its registry row while the row names the recorded pid. The pid signalled, if any.
std::optional<std::uint32_t> stop_poll(const fs::path& perch_folder, std::string_view id);

// Makes the record follow the Claude Code session a command runs in: the Claude Code process
// above this one (get_parent_pid, with its start token) becomes its recorded one, and
// `session_id`, when given, its session. Fails when the record is missing or malformed.
std::expected<void, std::string> adopt_session(const fs::path& perch_folder,
                                               const std::optional<std::string>& session_id);

// What a session start in the Claude Code process `claude` (with its start token) does with a
// perch whose record names the session it starts.
enum class Return {
    Kept,     // the record already names this process: nothing to do
    Held,     // another process of the same session still holds it: left alone
    Adopted,  // marked online, its recorded process gone: it follows this process now
    Back,     // taken offline by the session's end: online again, in this process
    Stopped,  // stopped on purpose: left offline
};
// The decision alone, from what the perch's folder holds.
Return return_decision(bool ready_present, bool ended, const InfoJson& record,
                       std::optional<std::uint32_t> claude,
                       std::optional<std::int64_t> written = std::nullopt);
// Carries the decision out for the perch in `perch_folder`, under the record's lock: Adopted
// and Back record the Claude Code process above this one and the session id; Back also writes
// the ready file again. What was done, or why the record could not be changed.
std::expected<Return, std::string> return_to_session(const fs::path& perch_folder,
                                                     const std::string& session_id);

// ---- The record.

// The one locked edit of the record at <folder>/info.json, for a record that must be there
// (state::perch_record::edit_info): members the record type does not know keep their values
// and places.
std::expected<bool, std::string> edit_record(const fs::path& perch_folder,
                                             const std::function<bool(InfoJson&)>& change);

}  // namespace state::perch
