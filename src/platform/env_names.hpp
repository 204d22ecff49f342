#pragma once
// The environment variables this program reads or sets, by name: each name is spelled here
// once. (The system's own HOME, USERPROFILE, LOCALAPPDATA and PATH keep their plain names.)
namespace platform::env_name {

// ---- This program's own.
// The state home, in place of the platform's default.
inline constexpr char KVR_HOME[] = "KVR_HOME";
// Switches on diagnostic lines on standard error (platform::trace).
inline constexpr char KVR_TRACE[] = "KVR_TRACE";
// The version the change-log hook takes as the running one.
inline constexpr char KVR_OVERRIDE_PKG_VERSION[] = "KVR_OVERRIDE_PKG_VERSION";
// The Claude session of the command's Claude Code session (written into its env file).
inline constexpr char ZIB_SESSION_ID[] = "ZIB_SESSION_ID";
// Set on the echo-commune summariser's run, so that its hooks start no commune of their own.
inline constexpr char ZIB_ECHO_COMMUNE[] = "ZIB_ECHO_COMMUNE";
// Present: session resume prints nothing.
inline constexpr char ZIB_SKIP_RESUME[] = "ZIB_SKIP_RESUME";
// How long one run of the host's `claude` may take, in seconds.
inline constexpr char ZIB_CLAUDE_TIMEOUT_SECS[] = "ZIB_CLAUDE_TIMEOUT_SECS";
// Set in a Claude Code session that succeeds a version switch of the program.
inline constexpr char KVR_TRAMPOLINE_GUARD[] = "KVR_TRAMPOLINE_GUARD";
// Set to "1" on the psyche wrapper started by a wrapper hand-off.
inline constexpr char KVR_WRAPPER_HANDOFF[] = "KVR_WRAPPER_HANDOFF";
// Present on a poll started by a hand-off to a newer build.
inline constexpr char ZIB_HANDOFF_CHILD[] = "ZIB_HANDOFF_CHILD";
// Set to "1" on the psyche wrapper's inner poll, which leaves a pending hand-off to the wrapper.
inline constexpr char ZIB_UNDER_WRAPPER[] = "ZIB_UNDER_WRAPPER";
// The identity of an installed build (state::installed_build::build_identity) that a process
// must not hand over to: the one its predecessor handed over to, or one its wrapper could not
// start.
inline constexpr char ZIB_HANDOFF_BUILD[] = "ZIB_HANDOFF_BUILD";
// The live agent a process belongs to: set on the agent's psyche wrapper, inherited by
// everything below it (live::agent_lock::agent_tag).
inline constexpr char ZIB_LIVE_AGENT[] = "ZIB_LIVE_AGENT";
// Shortened timing constants for tests (platform::test_timing); absent in normal use.
inline constexpr char ZIB_TEST_TIMING[] = "ZIB_TEST_TIMING";

// ---- Claude Code's.
// Claude Code's configuration folder, in place of .claude under the home.
inline constexpr char CLAUDE_CONFIG_DIR[] = "CLAUDE_CONFIG_DIR";
// The file whose variables Claude Code sets in the session's shell.
inline constexpr char CLAUDE_ENV_FILE[] = "CLAUDE_ENV_FILE";
// Set in a member session of an agent team.
inline constexpr char CLAUDE_CODE_TEAM_NAME[] = "CLAUDE_CODE_TEAM_NAME";
// The folder of the running plugin.
inline constexpr char CLAUDE_PLUGIN_ROOT[] = "CLAUDE_PLUGIN_ROOT";

}  // namespace platform::env_name
