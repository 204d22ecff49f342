#pragma once
// Where every piece of state lives under the state home, and the small services shared
// by everything that touches it. Nothing is cached: every call reads the environment anew.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/id_validate.hpp"
#include "platform/this_process.hpp"

namespace state::zibery {

namespace fs = std::filesystem;

// ---- Path builders. Each creates the missing state home and the folder its path lies in
// (never a perch folder) and throws base::Stop with its fixed message when it cannot.

fs::path kvr_home();
fs::path zibery_dir();
// <zibery>/.registry, the registry of listening perches; <zibery>/.session-cache, the hooks'
// cache of a session's perch; <zibery>/.perches-changed, the token of the last change that may
// have given a session a perch (state::perch_record::note_perches_changed). Built on a zibery
// folder in hand (no home is resolved).
fs::path registry_file(const fs::path& zibery);
fs::path session_cache_file(const fs::path& zibery);
fs::path perches_changed_file(const fs::path& zibery);

// The entries of one perch folder, built on a folder in hand (perch_dir's, or one a walk found):
// the one place their names are spelled. Nothing is created.
struct PerchFiles {
    fs::path folder;

    fs::path info() const;                    // info.json, the record
    fs::path ready() const;                   // ready, present while the perch is online
    fs::path spool() const;                   // spool.db
    fs::path has_messages() const;            // .has-messages, touched after every row spooled
    fs::path poison() const;                  // markers a soft stop removes with ready
    fs::path idle_ready() const;              //
    fs::path inbox() const;                   // inbox/, whose *.msg files a soft stop removes
    fs::path stop_request() const;            // stop-request, when a stop was last asked for
    fs::path session_ended() const;           // .session-ended, offline since its session ended
    fs::path last_commune_epoch() const;      // .last-commune-epoch, a Self's commune cursor
    fs::path more_done() const;               // .more-done, a psyche's idle sentinel
    fs::path fired_alarms() const;            // .fired-alarms.json
    fs::path echo_commune_lock_base() const;  // echo-commune, beside which its lock lies
    fs::path whole_message(std::int64_t row_id) const;  // message-<row>.txt, a message shown cut
};
// The files of the perch `id` (perch_dir, so it may stop the program as perch_dir does).
PerchFiles perch_files(std::string_view id);

fs::path perch_dir(std::string_view id);
fs::path info_file(std::string_view id);
fs::path ready_file(std::string_view id);
fs::path last_commune_epoch_path(std::string_view id);
// pulses/<self_id>.json, the Self's alarm file.
fs::path alarm_file(std::string_view self_id);
// <zibery>/.<id>.log, the log of a spine or touch loop.
fs::path loop_log_file(std::string_view id);
fs::path psyche_dir();
fs::path status_dir();
fs::path pulse_dir();
fs::path bin_dir();
// The live-agent files of a Self (`self_id` must be a valid agent id):
// <zibery>/.psyche-wrapper-<self_id>.pid, the decimal pid of its running wrapper;
fs::path wrapper_pid_file(std::string_view self_id);
// the Self id a name of the zibery folder is the wrapper pid file of, if it is one;
std::optional<std::string> self_of_wrapper_pid_file(std::string_view file_name);
// <zibery>/<self_id>-psyche/wrapper.log, the running wrapper's log;
fs::path wrapper_log_file(std::string_view self_id);
// <zibery>/<self_id>-psyche/wrapper-state.json, the wrapper's hand-off file (state::wrapper_state).
fs::path wrapper_handoff_file(std::string_view self_id);
// Creates only the state home.
fs::path last_seen_version_path();

// The perch of a Self's psyche: the Self's id and this suffix.
inline constexpr std::string_view kPsycheSuffix = base::id_validate::PSYCHE_SUFFIX;
std::string psyche_id(std::string_view self_id);
// The Self whose psyche's perch `id` is named as: what comes before kPsycheSuffix, when that is
// a valid live agent id. Nothing for any other id.
std::optional<std::string> self_of_psyche(std::string_view id);

// Where the state home comes from, as the rules decide it (pure, for tests).
struct HomeChoice {
    fs::path path;
    bool from_kvr_home = false;  // picks the stop message on a failed creation
};
struct HomeEnv {
    std::optional<std::string> kvr_home;      // counts as set (non-empty)
    std::optional<std::string> localappdata;  // counts as set (non-empty)
    std::optional<std::string> userprofile;   // present and valid (empty allowed)
    std::optional<std::string> home;          // HOME, non-empty
    // Why the last variable the rules fall back on does not count (ends the stop message).
    std::string fallback_reason = "environment variable not found";
};
// The home chosen by the rules of `platform`, or the stop message when none can be chosen.
std::expected<HomeChoice, std::string> choose_home(const HomeEnv& env, platform::Platform platform);
// Claude Code's configuration folder chosen by the rules of `platform`, or the stop message:
// CLAUDE_CONFIG_DIR, else ".claude" in the user's home (USERPROFILE on Windows, HOME elsewhere).
// An empty value counts as unset: a relative folder would depend on where a command runs.
struct ProjectsEnv {
    std::optional<std::string> claude_config_dir;  // counts as set (non-empty)
    std::optional<std::string> userprofile;        // non-empty
    std::optional<std::string> home;               // HOME, non-empty
    std::string fallback_reason = "environment variable not found";
};
std::expected<fs::path, std::string> choose_claude_config_dir(const ProjectsEnv& env,
                                                              platform::Platform platform);
// Its "projects" folder.
std::expected<fs::path, std::string> choose_projects_root(const ProjectsEnv& env,
                                                          platform::Platform platform);

// ---- Shared services.

// Nanoseconds since 1970, "-", the process id. Throws base::Stop before 1970.
std::string unique_token();

// Claude Code's per-project folder name: every character but ASCII letters, digits and "-"
// becomes "-".
std::string encode_project_path(const fs::path& path);

// Claude Code's configuration folder (settings.json, projects/, plugins/) from this
// environment, or why there is none. Creates nothing.
std::expected<fs::path, std::string> claude_config_dir();
// Its projects folder. Creates nothing; stops the program when no home is set.
fs::path claude_projects_root();

// ---- Perch queries. Each builds its paths with the builders above, so each may stop the
// program as they do (a long-lived loop calls them through base::contain_stop).

// True when a perch folder is a symbolic link (or, on Windows, another link-like reparse
// point). No command follows one: it would lead to another perch's mail, or out of the state
// home. Needs no path builder, so it never stops the program.
bool is_linked_folder(const fs::path& folder);

// True when the id's last "-w" is not at its start and is followed by one or more digits.
bool is_worker_perch(std::string_view id);

// The commune cursor of a Self. Failures (a missing perch folder included) are ignored.
void write_last_commune_epoch(std::string_view id, std::int64_t epoch);
void write_last_commune_epoch_now(std::string_view id);

}  // namespace state::zibery
