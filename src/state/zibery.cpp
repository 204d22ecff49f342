/*
 * Resolves the state home from the environment and builds every path under it, creating the home
 * and the folder each path lies in when they are needed. choose_home and choose_claude_config_dir
 * are pure rule functions over a snapshot of the environment. kvr_home and claude_config_dir fill
 * that snapshot from the live environment on each call, and kvr_home also creates the home,
 * stopping the program with the rule's message when it cannot. Folder builders go through
 * folder_under_home, so each one resolves and creates the home first. Perch paths hang off
 * zibery_dir, and the perch folder itself is never created here.
 */
#include "state/zibery.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/error.hpp"
#include "base/path_text.hpp"
#include "base/utf8.hpp"
#include "platform/env.hpp"
#include "platform/env_names.hpp"
#include "platform/file_io.hpp"
#include "platform/this_process.hpp"

namespace state::zibery {
namespace {

fs::path text_path(const std::string& text) { return base::path_text::from_utf8(text); }

// USERPROFILE is read with Empty::Set, so an empty value still counts as present for the home
// rules. fallback_reason tells why the platform's last fallback variable is unusable, and it ends
// the stop message.
HomeEnv read_home_env() {
    return HomeEnv{
        .kvr_home = platform::env::get(platform::env_name::KVR_HOME),
        .localappdata = platform::env::get("LOCALAPPDATA"),
        .userprofile = platform::env::get("USERPROFILE", platform::env::Empty::Set),
        .home = platform::env::get("HOME"),
        .fallback_reason = platform::env::unset_reason(
            platform::this_platform() == platform::Platform::Windows ? "USERPROFILE" : "HOME"),
    };
}

// Creates the whole chain when nothing exists at `dir`; a folder made by another process at
// the same moment counts as success. Throws base::Stop "<message>: <error>" on failure.
void ensure_dir(const fs::path& dir, const char* message) {
    std::error_code ec;
    // An entry already at dir makes this return at once, without checking that the entry is a
    // folder.
    if (platform::file_io::entry_exists(dir)) return;
    fs::create_directories(dir, ec);
    // The probe must not throw: a path the system refuses to look at is a failed creation too.
    std::error_code probe;
    if (ec && !fs::exists(dir, probe)) base::stop(fmt::format("{}: {}", message, ec.message()));
}

// Resolves and creates the home first, then appends each name as UTF-8 path text. For example,
// {"psyches", "tracked"} gives <home>/psyches/tracked, created as a chain.
fs::path folder_under_home(std::initializer_list<const char*> names, const char* message) {
    fs::path dir = kvr_home();
    for (const char* n : names) dir /= base::path_text::from_utf8(n);
    ensure_dir(dir, message);
    return dir;
}

}  // namespace

// The first rule that applies wins: KVR_HOME on any platform, used as given; on Windows
// LOCALAPPDATA\kvr, else USERPROFILE\AppData\Local\kvr; elsewhere HOME/.local/share/kvr. Only the
// KVR_HOME choice sets from_kvr_home. For example, HOME=/home/a with nothing else set on Linux
// gives /home/a/.local/share/kvr.
std::expected<HomeChoice, std::string> choose_home(const HomeEnv& e, platform::Platform platform) {
    if (e.kvr_home) return HomeChoice{text_path(*e.kvr_home), true};
    if (platform == platform::Platform::Windows) {
        if (e.localappdata) return HomeChoice{text_path(*e.localappdata) / "kvr", false};
        if (e.userprofile)
            return HomeChoice{text_path(*e.userprofile) / "AppData" / "Local" / "kvr", false};
        return std::unexpected("LOCALAPPDATA or USERPROFILE must be set on Windows: " +
                               e.fallback_reason);
    }
    if (e.home) return HomeChoice{text_path(*e.home) / ".local" / "share" / "kvr", false};
    return std::unexpected("HOME must be set: " + e.fallback_reason);
}

// CLAUDE_CONFIG_DIR wins on every platform. On Windows the only fallback is USERPROFILE, because
// HOME is not consulted there; elsewhere the fallback is HOME.
std::expected<fs::path, std::string> choose_claude_config_dir(const ProjectsEnv& e,
                                                              platform::Platform platform) {
    if (e.claude_config_dir) return text_path(*e.claude_config_dir);
    if (platform == platform::Platform::Windows) {
        if (e.userprofile) return text_path(*e.userprofile) / ".claude";
        return std::unexpected("USERPROFILE must be set on Windows when CLAUDE_CONFIG_DIR unset: " +
                               e.fallback_reason);
    }
    if (e.home) return text_path(*e.home) / ".claude";
    return std::unexpected("HOME must be set: " + e.fallback_reason);
}

std::expected<fs::path, std::string> choose_projects_root(const ProjectsEnv& e,
                                                          platform::Platform platform) {
    auto dir = choose_claude_config_dir(e, platform);
    if (!dir) return std::unexpected(dir.error());
    return *dir / "projects";
}

std::string psyche_id(std::string_view self_id) {
    return std::string(self_id) + std::string(kPsycheSuffix);
}

// Strips the suffix and keeps the rest only if validate_live_agent_id accepts it, so psyche_id's
// output maps back only for valid Self ids.
std::optional<std::string> self_of_psyche(std::string_view id) {
    if (!id.ends_with(kPsycheSuffix)) return std::nullopt;
    const std::string_view self = id.substr(0, id.size() - kPsycheSuffix.size());
    if (!base::id_validate::validate_live_agent_id(self)) return std::nullopt;
    return std::string(self);
}

// Every call reads the environment again and runs ensure_dir again. A home that cannot be chosen
// or created stops the program, and the message names KVR_HOME only when that variable chose the
// path.
fs::path kvr_home() {
    auto choice = choose_home(read_home_env(), platform::this_platform());
    if (!choice) base::stop(choice.error());
    ensure_dir(choice->path, choice->from_kvr_home ? "Failed to create KVR_HOME directory"
                                                   : "Failed to create kvr home directory");
    return choice->path;
}

fs::path zibery_dir() { return folder_under_home({"zibery"}, "Failed to create zibery directory"); }
fs::path registry_file(const fs::path& zibery) { return zibery / ".registry"; }
fs::path session_cache_file(const fs::path& zibery) { return zibery / ".session-cache"; }
fs::path perches_changed_file(const fs::path& zibery) { return zibery / ".perches-changed"; }

fs::path PerchFiles::info() const { return folder / "info.json"; }
fs::path PerchFiles::ready() const { return folder / "ready"; }
fs::path PerchFiles::spool() const { return folder / "spool.db"; }
fs::path PerchFiles::has_messages() const { return folder / ".has-messages"; }
fs::path PerchFiles::poison() const { return folder / "poison"; }
fs::path PerchFiles::idle_ready() const { return folder / ".idle-ready"; }
fs::path PerchFiles::inbox() const { return folder / "inbox"; }
fs::path PerchFiles::stop_request() const { return folder / "stop-request"; }
fs::path PerchFiles::session_ended() const { return folder / ".session-ended"; }
fs::path PerchFiles::last_commune_epoch() const { return folder / ".last-commune-epoch"; }
fs::path PerchFiles::more_done() const { return folder / ".more-done"; }
fs::path PerchFiles::fired_alarms() const { return folder / ".fired-alarms.json"; }
fs::path PerchFiles::echo_commune_lock_base() const { return folder / "echo-commune"; }
// The row id is written in decimal: row 42 gives message-42.txt.
fs::path PerchFiles::whole_message(std::int64_t row_id) const {
    return folder / base::path_text::from_utf8(fmt::format("message-{}.txt", row_id));
}

// perch_dir goes through zibery_dir, so this creates the home and the zibery folder but not the
// perch folder.
PerchFiles perch_files(std::string_view id) { return PerchFiles{perch_dir(id)}; }

fs::path perch_dir(std::string_view id) { return zibery_dir() / base::path_text::from_utf8(id); }
fs::path info_file(std::string_view id) { return perch_files(id).info(); }
fs::path ready_file(std::string_view id) { return perch_files(id).ready(); }
fs::path last_commune_epoch_path(std::string_view id) {
    return perch_files(id).last_commune_epoch();
}
// Creates pulses/ under the home through pulse_dir, but not the Self's file.
fs::path alarm_file(std::string_view self_id) {
    return pulse_dir() / base::path_text::from_utf8(std::string(self_id) + ".json");
}
// A dot is put before the id: id x gives <zibery>/.x.log.
fs::path loop_log_file(std::string_view id) {
    return zibery_dir() / base::path_text::from_utf8("." + std::string(id) + ".log");
}
fs::path psyche_dir() {
    return folder_under_home({"psyches", "tracked"}, "Failed to create psyche directory");
}
fs::path status_dir() { return folder_under_home({"status"}, "Failed to create status directory"); }
fs::path pulse_dir() { return folder_under_home({"pulses"}, "Failed to create pulse directory"); }
fs::path bin_dir() { return folder_under_home({"bin"}, "Failed to create bin dir"); }
namespace {
constexpr std::string_view kWrapperPidPrefix = ".psyche-wrapper-";
constexpr std::string_view kWrapperPidSuffix = ".pid";
}  // namespace

fs::path wrapper_pid_file(std::string_view self_id) {
    return zibery_dir() /
           base::path_text::from_utf8(std::string(kWrapperPidPrefix) + std::string(self_id) +
                                      std::string(kWrapperPidSuffix));
}
// Only the prefix and suffix are checked; the part between them is returned without validation.
// The bare name ".psyche-wrapper-.pid" gives an empty id.
std::optional<std::string> self_of_wrapper_pid_file(std::string_view name) {
    if (!name.starts_with(kWrapperPidPrefix) || !name.ends_with(kWrapperPidSuffix) ||
        name.size() < kWrapperPidPrefix.size() + kWrapperPidSuffix.size())
        return std::nullopt;
    return std::string(
        name.substr(kWrapperPidPrefix.size(),
                    name.size() - kWrapperPidPrefix.size() - kWrapperPidSuffix.size()));
}
// Both files sit in the psyche's perch folder, named <self_id> plus kPsycheSuffix under zibery,
// and that folder is not created.
fs::path wrapper_log_file(std::string_view self_id) {
    return perch_dir(psyche_id(self_id)) / "wrapper.log";
}
fs::path wrapper_handoff_file(std::string_view self_id) {
    return perch_dir(psyche_id(self_id)) / "wrapper-state.json";
}
fs::path last_seen_version_path() { return kvr_home() / "last-seen-version.json"; }

// A name, not a time: it reads the system clock even while a test pins base::time, so that
// two tokens of one process never match.
std::string unique_token() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    // A negative count means the clock reads before 1970. Otherwise, for example, 5 nanoseconds
    // and pid 7 give "5-7".
    if (nanos < 0) base::stop("System clock before UNIX epoch");
    return fmt::format("{}-{}", nanos, platform::this_process::pid());
}

// Works on the path's UTF-8 text after base::utf8::lossy. ASCII letters, digits and '-' pass
// through, and every other ASCII byte, including '/', '\\', ':' and '.', becomes '-'. For example,
// /home/a/my.app gives -home-a-my-app.
std::string encode_project_path(const fs::path& path) {
    const std::string text = base::utf8::lossy(base::path_text::to_utf8(path));
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                              (c >= '0' && c <= '9') || c == '-';
            out += keep ? static_cast<char>(c) : '-';
            ++i;
            continue;
        }
        // One dash per non-ASCII character, not per byte.
        std::size_t n = 1;
        while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) ++n;
        // n counts the lead byte plus the continuation bytes (top bits 10) that follow it, so é
        // (two bytes) gives one dash and i skips the whole character.
        out += '-';
        i += n;
    }
    return out;
}

// USERPROFILE is read without Empty::Set here, so an empty value counts as unset, unlike in the
// home rules.
std::expected<fs::path, std::string> claude_config_dir() {
    const ProjectsEnv e{
        .claude_config_dir = platform::env::get(platform::env_name::CLAUDE_CONFIG_DIR),
        .userprofile = platform::env::get("USERPROFILE"),
        .home = platform::env::get("HOME"),
        .fallback_reason = platform::env::unset_reason(
            platform::this_platform() == platform::Platform::Windows ? "USERPROFILE" : "HOME"),
    };
    return choose_claude_config_dir(e, platform::this_platform());
}

// Unlike claude_config_dir, this stops the program when no folder can be chosen. Nothing is
// created.
fs::path claude_projects_root() {
    auto dir = claude_config_dir();
    if (!dir) base::stop(dir.error());
    return *dir / "projects";
}

}  // namespace state::zibery
