#pragma once
// The lookup of the perch that belongs to the Claude Code session a hook runs in, and its cache.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "state/perch_record.hpp"

namespace state::session_lookup {

// A perch that can stand for a session: (record's zib_id, record).
using SelfPerch = std::pair<std::string, state::perch_record::InfoJson>;

// Perches still served (state::perch::is_served: a ready file, a well-formed record, its
// session's process not gone), with a valid zib_id naming the folder, that are not
// psyche, spine or touch perches, sorted by id; nothing when the zibery folder cannot be
// listed. May stop the program (the zibery folder is created when missing), as every lookup
// below may.
std::optional<std::vector<SelfPerch>> list_self_perches();

// The first self perch whose recorded Claude Code process is the one above this one
// (state::perch::names_session_process).
std::optional<std::string> find_perch_by_parent_pid();

// <zibery>/.session-cache (creates the zibery folder when missing).
std::filesystem::path session_cache_path();

// Removes the session cache; a missing file or a failure is ignored.
void clear_session_cache();

// The perch of a Claude Code session: the cached answer while it still holds (a perch, or
// that the session has none), else the self perch whose record names the session, else the
// self perch of the Claude Code process above (whose record then gets the new session id). An
// empty id names no session. The perches are walked only when the cache cannot answer.
std::optional<std::string> find_perch_by_session(std::string_view session_id);

// A session start's part: every self perch whose record names `session_id` is handed to
// state::perch::return_to_session (one left by the session's end comes back, one marked online
// whose process is gone follows this one, another living process's stays its own). True when a
// record names the session; failures go to standard error.
bool return_to_session(const std::string& session_id);

// Replaces the record's session_id, keeping every other key in place; the record is replaced
// whole. Fails on an invalid perch id or a missing or malformed record.
std::expected<void, std::string> patch_session_id(std::string_view perch_id,
                                                  std::string_view session_id);

}  // namespace state::session_lookup
