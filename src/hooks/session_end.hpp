#pragma once
// The SessionEnd hook: a Claude Code session that ends takes its perches offline.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace hooks::session_end {

// The session a SessionEnd payload says has ended: its session_id, of the Claude session-id
// shape. Nothing when the session goes on in the same Claude Code process (reason "clear" or
// "resume": the next session's start takes its perch over), for a psyche's run, for a subagent
// (its payload carries its parent's session id) and without a usable id (why, on standard
// error). Only the payload speaks: ZIB_SESSION_ID is never read.
std::optional<std::string> ended_session(std::string_view payload);

// `hook-session-end`: reads the payload from standard input and hands the session that ended to
// `clean_up` (the cleanup-session command's work). Never fails the host: an internal error is
// one "[zib] " line on standard error, and the exit status is always 0.
int run(const std::function<void(const std::string& session_id)>& clean_up);

}  // namespace hooks::session_end
