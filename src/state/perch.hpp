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

// ---- Online.

// The online rule, the one answer to "is this perch online": its ready file is there and its
// record is usable, with a pid that is a text ("BUSY": set up, or between two polls) or a
// running process. `record` is null when the record is missing or unusable. Other questions
// are asked where they arise, and say why they are not this one: whether a psyche is served
// (the touch loop), whether a Self's session lives (the orphan check).
bool is_online(bool ready_present, const InfoJson* record);
// The online rule for the perch `id`, read from its folder.
bool is_online(std::string_view id);

// ---- Its processes.

// The process a perch record names while it is still the one that wrote the record: its
// numeric pid when that process is running with the record's pid_start
// (platform::process_identity::is_same_process); nothing otherwise, a text pid or a record
// without pid_start included. The only process a command may signal for a perch.
std::optional<std::uint32_t> listener(const InfoJson& record);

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

// Takes a perch offline without deleting it: removes ready, poison, .idle-ready and
// .has-messages, and the *.msg files of inbox/. The record, the spool and inbox/ itself stay.
// Goes on past every failure; the error names the first marker that is still there (the
// perch may then still read as online), for a caller that must not report a stop it did not
// make. A folder (or an inbox/) that is a symbolic link is left alone.
std::expected<void, std::string> take_offline(const fs::path& perch_folder);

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

// ---- The record.

// The one locked edit of the record at <folder>/info.json (state::perch_record::update_info):
// members the record type does not know keep their values and places.
std::expected<bool, std::string> update_record(const fs::path& perch_folder,
                                               const state::perch_record::RecordChange& change);
// The same for a record that must be there (state::perch_record::edit_info).
std::expected<bool, std::string> edit_record(const fs::path& perch_folder,
                                             const std::function<bool(InfoJson&)>& change);

}  // namespace state::perch
