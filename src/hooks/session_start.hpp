#pragma once
// The SessionStart hook: one road of steps run on every session start (fresh, /clear, /compact,
// resume). Environment lines, session-id refresh, version trampoline, settings synchronisation,
// then re-orientation or auto-pick, and finally session resume.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.hpp"
#include "base/version.hpp"

namespace hooks::session_start {

namespace fs = std::filesystem;

// ---- The road.

// Handler of `plugin-session-start`. Never fails the host: an internal error is one "[zib] "
// line on standard error, and the exit status is always 0.
int run();

// ---- Hook payload.

// The payload's session_id when it is usable for `purpose`: present and not empty, without a
// control character (else a "[zib] " line on standard error), and, when `need_shape`, of the
// Claude session-id shape (else a "[zib] " line).
std::optional<std::string> payload_session_id(std::string_view payload, std::string_view purpose,
                                              bool need_shape);

// ---- Environment lines.

// `export NAME="VALUE"` and a line feed, with a backslash before every backslash, double
// quotation mark, dollar sign and backquote of the value.
std::string env_line(std::string_view name, std::string_view value);

// The ZIB value for an executable path: the path's text with backslashes turned into "/".
std::string zib_value_for(const fs::path& exe);

// Appends the ZIB and LIVE lines for `exe` (the running executable when not given) to
// CLAUDE_ENV_FILE. False when there is no executable path, no CLAUDE_ENV_FILE, or it cannot be
// opened for appending.
bool write_env_vars(std::optional<fs::path> exe = std::nullopt);

// Appends the ZIB_SESSION_ID line for the payload's session id.
void write_session_id(std::string_view payload);

// The session_id of the record of the perch owned by the Claude process above, as it was
// before this start refreshed it; nothing when the payload names no session or there is no
// such perch or id.
std::optional<std::string> snapshot_prior_session_id(std::string_view payload);

// Writes the payload's session id and the Claude Code process above into the record of the
// session's perch (found by session, else by the Claude process above).
void refresh_info_json_session_id(std::string_view payload);

// ---- Version trampoline and settings synchronisation.

using base::version::parse_version;
using base::version::Version;

// Points the ZIB and LIVE lines at the newest installed version's executable and copies that
// executable and hooks/hooks.json back into the running version's folder. `exe` defaults to
// the running executable. The executable lies directly in its version folder or in its "bin"
// folder.
void version_trampoline(std::optional<fs::path> exe = std::nullopt);

// The ZIB value of the last `export ZIB="..."` line with a closing quotation mark, unescaped.
std::optional<std::string> parse_zib_from_env_file(std::string_view text);

// The settings file Claude Code reads: settings.json in its configuration folder
// (state::zibery::claude_config_dir); nothing without one.
std::optional<fs::path> settings_json_path();

// The settings document with env.ZIB and env.LIVE set to `zib` and `live`, every other member
// kept in its place; nothing when it is not an object or already holds both.
std::optional<base::json::Value> settings_update_doc(const base::json::Value& doc,
                                                     std::string_view zib, std::string_view live);

// Mirrors the ZIB and LIVE values of the environment file into Claude Code's settings file.
void sync_settings_json();

// Makes `text` the whole content of `target` through a temporary sibling renamed over it: a
// symbolic link is followed to the file it names, and an existing file keeps its mode
// (`new_mode` for a new file).
std::expected<void, std::string> replace_file(const fs::path& target, std::string_view text,
                                              fs::perms new_mode = fs::perms(0644));

// ---- Re-orientation after /clear and /compact.

// Prints the re-orientation of the session's perch and kicks a live Self's psyche; true when it
// re-oriented (the road ends there).
bool inject_reorientation_if_needed(std::string_view payload,
                                    const std::optional<std::string>& prior_session_id);

// The session's perch, looked up without writing anything: the self perch whose record names
// the payload's session id, else the one owned by the Claude process above.
std::optional<std::string> resolve_agent_id_for_reorientation(std::string_view payload);

// Sends the FIRE_ECHO_COMMUNE_NOW kick to the Self's psyche; failures are contained.
void dispatch_fire_echo_commune(std::string_view self_id, std::string_view prior_session_id,
                                std::string_view source_token);

// "FIRE_ECHO_COMMUNE_NOW prior_session=<id> forward_to_self=true source=<token>", or nothing
// when the id is not of the Claude session-id shape.
std::optional<std::string> build_fire_echo_commune_body(std::string_view prior_session_id,
                                                        std::string_view source_token);

// ---- Auto-pick.

struct AutoPickEnvSnapshot {
    bool handoff_child = false;     // ZIB_HANDOFF_CHILD
    bool trampoline_guard = false;  // KVR_TRAMPOLINE_GUARD
    bool echo_commune = false;      // ZIB_ECHO_COMMUNE
    bool skip_resume = false;       // ZIB_SKIP_RESUME
    bool team_name = false;         // CLAUDE_CODE_TEAM_NAME

    // Each field true when its variable is present, even empty.
    static AutoPickEnvSnapshot capture();
};

struct AutoPickSourceInput {
    std::optional<std::string> source;
    std::optional<std::string> agent_type;
};

// source and agent_type of the payload; both absent when it is empty or unreadable.
AutoPickSourceInput parse_auto_pick_source_input(std::string_view payload);

// True only for a fresh "startup" of the user's own session with no marker set and no perch
// attached to this session.
bool should_emit_auto_pick(const AutoPickEnvSnapshot& env, const AutoPickSourceInput& input,
                           bool parent_pid_has_active_perch);

// The hook-output line holding the <kvr-live-auto-pick> block around `spec_json`.
std::string auto_pick_line(std::string_view spec_json);
// Prints auto_pick_line on standard output.
void emit_auto_pick(std::string_view spec_json);

}  // namespace hooks::session_start
