/*
 * Runs Claude Code's SessionStart hook as a fixed road of steps in run(), each wrapped by
 * contained so that a throw is one line on standard error and the next step still runs. Early
 * steps append ZIB, LIVE and ZIB_SESSION_ID export lines to the file named by CLAUDE_ENV_FILE.
 * Next, the perch's old session id is read, and then the perch is moved to the payload's id. The
 * version trampoline points the environment file at a newer version folder, and settings.json is
 * synced from that file. Last, the session gets either a re-orientation block, or an auto-pick
 * line followed by the resume blocks. The order carries meaning: the prior id must be read before
 * the refresh rewrites it, re-orientation finds its perch through the refreshed record, and the
 * sync reads the trampoline's rewritten ZIB.
 */
#include "hooks/session_start.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <functional>
#include <system_error>

#include "base/id_validate.hpp"
#include "base/json.hpp"
#include "base/path_text.hpp"
#include "base/session_id.hpp"
#include "base/utf8.hpp"
#include "hooks/output.hpp"
#include "hooks/payload.hpp"
#include "hooks/resume.hpp"
#include "live/pick_spec.hpp"
#include "live/session.hpp"
#include "messaging/delivery.hpp"
#include "messaging/event.hpp"
#include "platform/env.hpp"
#include "platform/env_names.hpp"
#include "platform/file_io.hpp"
#include "platform/folder.hpp"
#include "platform/self_exe.hpp"
#include "state/perch.hpp"
#include "state/perch_record.hpp"
#include "state/session_lookup.hpp"
#include "state/zibery.hpp"

namespace hooks::session_start {

namespace {

using ojson = base::json::Value;

// Diagnostics go to standard error, which leaves standard output to the blocks and the auto-pick
// line printed later.
void say(std::string_view line) { fmt::print(stderr, "{}\n", line); }

// Nothing when CLAUDE_ENV_FILE is unset; every step that writes environment lines then writes
// nothing.
std::optional<fs::path> env_file() {
    const auto text = platform::env::get(platform::env_name::CLAUDE_ENV_FILE);
    if (!text) return std::nullopt;
    return base::path_text::from_utf8(*text);
}

// Claude Code's environment and settings files: they may well be links (a dotfile manager's),
// but a hook never waits on a FIFO or reads a device, and they are far below this size.
std::expected<std::string, std::string> read_host_file(const fs::path& path) {
    // 8 << 20 is 8388608 bytes (8 MiB).
    constexpr std::size_t kMaxBytes = 8 << 20;
    return platform::file_io::read_regular_file(path, kMaxBytes, platform::file_io::Links::Follow);
}

// Appends environment lines. They start a line of their own: another plugin's last line may
// lack its line feed. A failure leaves the session without them and is said on standard error.
bool append_to(const fs::path& path, std::string_view lines) {
    const auto done = platform::file_io::append_file(path, lines, platform::file_io::Links::Follow,
                                                     /*own_line=*/true);
    if (!done)
        say(fmt::format("[zib] environment file {}: cannot append: {}",
                        base::utf8::printable(base::path_text::to_utf8(path)), done.error()));
    // write_env_vars passes this result on; write_session_id ignores it.
    return done.has_value();
}

// Lines as the environment file has them: split at line feeds, a carriage return before the
// line feed dropped, no empty line after a final line feed.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    // The loop ends when start reaches the size, so a final line feed adds no empty line and empty
    // text gives no lines. For example, "a\r\n\nb" gives "a", "" and "b".
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// A backslash separates folders on Windows only: elsewhere it is part of a name.
std::string forward_slashes(std::string text) {
    // On Windows, "C:\p\zib" becomes "C:/p/zib"; version_trampoline splits at '/' and would
    // otherwise find no folder in it.
    if (platform::this_platform() != platform::Platform::Windows) return text;
    for (char& c : text)
        if (c == '\\') c = '/';
    return text;
}

// ZIB_SESSION_ID is what the session's own commands carry; no record is written on the way.
std::optional<std::string> find_perch_by_session_readonly(std::string_view session_id) {
    // A listing that fails reads as no perch.
    const auto perches = state::session_lookup::list_self_perches();
    if (!perches) return std::nullopt;
    // The first perch in listing order whose recorded session id equals the given one, compared
    // byte for byte.
    for (const auto& [id, record] : *perches)
        if (record.session_id == session_id) return id;
    return std::nullopt;
}

// Runs one step of the road; its failure is reported and the road goes on.
void contained(std::string_view step, const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        // The step name tells which part of the road failed; whatever that step did before
        // throwing stays done.
        fmt::print(stderr, "[zib] session start, {}: {}\n", step, e.what());
    }
}

}  // namespace

// ---- Hook payload.

std::optional<std::string> payload_session_id(std::string_view payload, std::string_view purpose,
                                              bool need_shape) {
    auto session = payload::session_ref(payload::Payload::parse(payload), need_shape);
    // An empty purpose keeps the refusal quiet, for callers whose refusal another step already
    // reported.
    if (session.refused && !purpose.empty())
        say(fmt::format("[zib] {}: {}, skipped", purpose, *session.refused));
    // Absent both when the payload has no session_id and when it was refused.
    return std::move(session.id);
}

// ---- Environment lines.

std::string env_line(std::string_view name, std::string_view value) {
    // Backslash, double quote, dollar and backquote are the characters a shell still interprets
    // inside double quotes. For example, the value a"b$c becomes export NAME="a\"b\$c" followed by
    // a line feed, and parse_zib_from_env_file undoes this.
    std::string out = fmt::format("export {}=\"", name);
    for (const char c : value) {
        if (c == '\\' || c == '"' || c == '$' || c == '`') out += '\\';
        out += c;
    }
    out += "\"\n";
    return out;
}

std::string zib_value_for(const fs::path& exe) {
    // The environment lines and version_trampoline both use this one text, so the trampoline
    // parses exactly what was exported.
    return forward_slashes(base::utf8::lossy(base::path_text::to_utf8(exe)));
}

bool write_env_vars(std::optional<fs::path> exe) {
    if (!exe) exe = platform::self_exe::path();
    // Without a known executable path, no lines are written and the result is false.
    if (!exe) return false;
    const std::string zib = zib_value_for(*exe);
    const auto file = env_file();
    if (!file) return false;
    // LIVE is ZIB's value followed by " live": /a/plug/V/bin/zib gives LIVE="/a/plug/V/bin/zib
    // live".
    return append_to(*file, env_line("ZIB", zib) + env_line("LIVE", zib + " live"));
}

void write_session_id(std::string_view payload) {
    // Without the shape test, any usable id is exported. The purpose is the variable's name, so a
    // refusal line names ZIB_SESSION_ID.
    const auto sid =
        payload_session_id(payload, platform::env_name::ZIB_SESSION_ID, /*need_shape=*/false);
    if (!sid) return;
    const auto file = env_file();
    if (!file) return;
    append_to(*file, env_line(platform::env_name::ZIB_SESSION_ID, *sid));
}

std::optional<std::string> snapshot_prior_session_id(std::string_view payload) {
    // The same test write_session_id ran, which has already reported any refusal, so this one
    // stays quiet.
    if (!payload_session_id(payload, "", false)) return std::nullopt;
    // Not find_perch_by_session: its fallback would write the new id before it is read.
    const auto perch = state::session_lookup::find_perch_by_parent_pid();
    if (!perch) return std::nullopt;
    const auto record = state::perch_record::read_info(state::perch::files(*perch).info());
    // A record without a session id counts as having no prior session.
    if (!record || record->session_id.empty()) return std::nullopt;
    return record->session_id;
}

void refresh_info_json_session_id(std::string_view payload) {
    // The record's session id later names a transcript file.
    const auto sid = payload_session_id(payload, "session-id refresh", /*need_shape=*/true);
    // An id that is missing or not of the Claude shape leaves every record as it is.
    if (!sid) return;
    // The session's own perches: back after its end, or following a new process of it.
    if (state::session_lookup::return_to_session(*sid)) return;
    // Claude Code gave this process a new session id (/clear): its perch follows.
    if (const auto perch = state::session_lookup::find_perch_by_parent_pid())
        (void)state::perch::adopt_session(state::perch::files(*perch).folder, *sid);
}

// ---- Version trampoline and settings synchronisation.

void version_trampoline(std::optional<fs::path> exe) {
    if (!exe) exe = platform::self_exe::path();
    if (!exe) return;
    const std::string text = zib_value_for(*exe);
    // For /a/plug/V/bin/zib, rel becomes bin/zib, current_text V and plugin /a/plug. Without the
    // bin folder, /a/plug/V/zib gives rel zib. A path with too few '/' ends the step.
    const auto last = text.rfind('/');
    if (last == std::string::npos) return;
    // The executable's place inside its version folder: its own name, or bin/<name>.
    std::string rel = text.substr(last + 1);
    std::string rest = text.substr(0, last);
    auto split = rest.rfind('/');
    if (split == std::string::npos) return;
    if (rest.substr(split + 1) == "bin") {
        rel = "bin/" + rel;
        rest = rest.substr(0, split);
        split = rest.rfind('/');
        if (split == std::string::npos) return;
    }
    const std::string current_text = rest.substr(split + 1);
    const std::string plugin = rest.substr(0, split);
    const auto current = parse_version(current_text);
    // When the running version's folder name is one parse_version does not read, nothing is done.
    if (!current) return;

    const fs::path plugin_dir = base::path_text::from_utf8(plugin);
    const auto entries = platform::folder::list(plugin_dir);
    if (!entries) return;
    // best starts at the running version, so only a strictly greater version is taken; with
    // several, the greatest wins.
    Version best = *current;
    std::optional<std::string> best_name;
    for (const auto& entry : *entries) {
        const std::string name = base::utf8::lossy(base::path_text::to_utf8(entry.name));
        const auto version = parse_version(name);
        const fs::path folder = plugin_dir / entry.name;
        // Names that are not versions and folders marked with .orphaned_at are never candidates.
        if (!version || platform::file_io::entry_exists(folder / ".orphaned_at")) continue;
        // A candidate must also hold the executable at the same relative place (rel), so the new
        // ZIB names a file that exists.
        if (*version > best &&
            platform::file_io::entry_exists(folder / base::path_text::from_utf8(rel))) {
            best = *version;
            best_name = name;
        }
    }
    // No newer version: nothing is rewritten, said or copied.
    if (!best_name) return;

    const std::string new_zib = forward_slashes(plugin + "/" + *best_name + "/" + rel);
    if (const auto file = env_file()) {
        if (const auto old = read_host_file(*file)) {
            std::string rebuilt;
            // Every export ZIB= and export LIVE= line is replaced, whatever its old value. Other
            // lines are kept with a line feed, and carriage returns are dropped.
            for (const auto line : split_lines(*old)) {
                if (line.starts_with("export ZIB=")) {
                    rebuilt += env_line("ZIB", new_zib);
                } else if (line.starts_with("export LIVE=")) {
                    rebuilt += env_line("LIVE", new_zib + " live");
                } else {
                    rebuilt += line;
                    rebuilt += '\n';
                }
            }
            // A file with no lines is written back as a single line feed.
            if (rebuilt.empty()) rebuilt = "\n";
            (void)replace_file(*file, rebuilt);
        }
    }
    // This line is said even when the environment file was missing or could not be read and so was
    // left unchanged.
    say(fmt::format("[zib] version trampoline: upgrading from {} to {}", current_text, *best_name));

    // old_dir is the folder of the version now running; the steps below copy the newer files into
    // it.
    const fs::path old_dir = plugin_dir / base::path_text::from_utf8(current_text);
    const fs::path new_dir = plugin_dir / base::path_text::from_utf8(*best_name);
    const fs::path exe_rel = base::path_text::from_utf8(rel);
    // The newer executable is written over the running version's. replace_file keeps an existing
    // target's mode, so the new file's mode, or 0755 when it cannot be read, applies only when the
    // target is new.
    if (platform::file_io::entry_exists(new_dir / exe_rel)) {
        auto copied = [&]() -> std::expected<void, std::string> {
            auto bytes = platform::file_io::read_file(new_dir / exe_rel);
            if (!bytes) return std::unexpected(bytes.error());
            std::error_code perm_ec;
            const auto mode = fs::status(new_dir / exe_rel, perm_ec).permissions();
            return replace_file(old_dir / exe_rel, *bytes, perm_ec ? fs::perms(0755) : mode);
        }();
        if (!copied)
            say(fmt::format("[zib] version trampoline: backfill binary failed: {}",
                            copied.error()));
    }
    // hooks.json is copied the same way. A failure to create the hooks folder is not reported
    // itself, but it surfaces when replace_file fails.
    if (platform::file_io::entry_exists(new_dir / "hooks" / "hooks.json")) {
        std::error_code mk_ec;
        fs::create_directories(old_dir / "hooks", mk_ec);
        auto copied = [&]() -> std::expected<void, std::string> {
            auto bytes = platform::file_io::read_file(new_dir / "hooks" / "hooks.json");
            if (!bytes) return std::unexpected(bytes.error());
            return replace_file(old_dir / "hooks" / "hooks.json", *bytes);
        }();
        if (!copied)
            say(fmt::format("[zib] version trampoline: backfill hooks.json failed: {}",
                            copied.error()));
    }
}

// The last closed export ZIB="..." line wins. A line with no closing quote is skipped. A backslash
// before any other character stays in the value: export ZIB="a\"b\x" gives a"b\x.
std::optional<std::string> parse_zib_from_env_file(std::string_view text) {
    constexpr std::string_view kHead = "export ZIB=\"";
    std::optional<std::string> found;
    for (const auto line : split_lines(text)) {
        if (!line.starts_with(kHead)) continue;
        // Undo the writer's escaping the way the shell reads a double-quoted value.
        std::string value;
        bool closed = false;
        for (std::size_t i = kHead.size(); i < line.size(); ++i) {
            const char c = line[i];
            if (c == '"') {
                closed = true;
                break;
            }
            if (c == '\\' && i + 1 < line.size()) {
                const char next = line[i + 1];
                if (next == '\\' || next == '"' || next == '$' || next == '`') {
                    value += next;
                    ++i;
                    continue;
                }
            }
            value += c;
        }
        if (closed) found = std::move(value);
    }
    return found;
}

std::optional<fs::path> settings_json_path() {
    const auto config = state::zibery::claude_config_dir();
    // No Claude config folder: sync_settings_json reports it as "no home dir".
    if (!config) return std::nullopt;
    return *config / "settings.json";
}

std::optional<ojson> settings_update_doc(const ojson& doc, std::string_view zib,
                                         std::string_view live) {
    // A document that is not an object gets no update.
    if (!doc.is_object()) return std::nullopt;
    const auto env = doc.find("env");
    if (env != doc.end() && env->is_object()) {
        const auto z = env->find("ZIB");
        const auto l = env->find("LIVE");
        // Both values already equal: nothing returned, so settings.json is not rewritten and no
        // sync line is said.
        if (z != env->end() && z->is_string() && z->get_ref<const std::string&>() == zib &&
            l != env->end() && l->is_string() && l->get_ref<const std::string&>() == live)
            return std::nullopt;
    }
    ojson out = doc;
    ojson& new_env = out["env"];  // appended last when missing
    // An env that is not an object, a string for example, is replaced by an empty object, and its
    // old value is lost.
    if (!new_env.is_object()) new_env = ojson::object();
    // Other keys under env and elsewhere in the document are kept.
    new_env["ZIB"] = std::string(zib);
    new_env["LIVE"] = std::string(live);
    return out;
}

// ZIB is read back from the environment file, not from the self path, so a value the trampoline
// rewrote earlier in the road is the one synced.
void sync_settings_json() {
    const auto file = env_file();
    if (!file) return;
    const auto env_text = read_host_file(*file);
    if (!env_text) return;
    const auto zib = parse_zib_from_env_file(*env_text);
    if (!zib) return;
    const std::string live = *zib + " live";

    const auto path = settings_json_path();
    // say returns void, so return say(...) reports and leaves in one statement.
    if (!path) return say("[zib] settings.json sync: no home dir");
    const auto text = read_host_file(*path);
    if (!text) return say("[zib] settings.json sync: file missing, skipping");
    const auto doc = base::json::parse(*text);
    if (!doc || !doc->is_object()) return say("[zib] settings.json sync: malformed JSON, skipping");
    const auto updated = settings_update_doc(*doc, *zib, live);
    // Nothing to change: no write and no line.
    if (!updated) return;
    // The reader took only UTF-8 and the values are UTF-8, so this writer has nothing to fail on.
    const std::string out = base::json::dump_indented(*updated);
    if (auto written = replace_file(*path, out); !written)
        return say(fmt::format("[zib] settings.json sync: write failed: {}", written.error()));
    say(fmt::format("[zib] synced settings.json env: ZIB={} LIVE={}", *zib, live));
}

std::expected<void, std::string> replace_file(const fs::path& target, std::string_view text,
                                              fs::perms new_mode) {
    std::error_code ec;
    fs::path real = target;
    // Replacing a link would cut it off from the file it names; write that file instead.
    if (fs::is_symlink(fs::symlink_status(target, ec))) {
        // The whole chain of links is resolved; a path that cannot be resolved fails the
        // replacement with the error's message.
        real = fs::weakly_canonical(target, ec);
        if (ec) return std::unexpected(ec.message());
    }
    fs::perms mode = new_mode;
    // An existing file keeps its permissions; new_mode only sets the mode of a file that is new.
    if (const auto st = fs::status(real, ec); !ec && fs::exists(st)) mode = st.permissions();
    return platform::file_io::atomic_write_string(real, text, mode,
                                                  platform::file_io::Durable::Name);
}

// ---- Re-orientation.

bool inject_reorientation_if_needed(std::string_view payload,
                                    const std::optional<std::string>& prior_session_id) {
    // An empty payload is never re-oriented; it has no source either, so the road offers no
    // auto-pick afterwards.
    if (payload.empty()) return false;
    const auto keys = payload::read_keys(payload, {"source", "agent_type"});
    if (keys[1]) return false;  // agent sessions, the psyche's among them, are never re-oriented
    // Sessions of a team, where CLAUDE_CODE_TEAM_NAME is present, are not re-oriented.
    if (platform::env::present(platform::env_name::CLAUDE_CODE_TEAM_NAME)) return false;
    if (!keys[0] || (*keys[0] != "clear" && *keys[0] != "compact")) return false;
    const std::string token = *keys[0];
    const auto perch = resolve_agent_id_for_reorientation(payload);
    // Without a perch the answer is false, and the road goes on to the auto-pick and resume
    // blocks.
    if (!perch) return false;
    const auto record = state::perch_record::read_info(state::perch::files(*perch).info());
    // A record that cannot be read counts as not live, so the listener block is shown.
    const bool is_live = record && record->state == state::perch_record::PerchState::Live;
    hooks::resume::inject_reorientation(*perch, is_live);
    // The digest request goes out only for a live perch whose prior id was snapshot. True is
    // returned either way, so resume's blocks are not printed as well.
    if (is_live && prior_session_id) dispatch_fire_echo_commune(*perch, *prior_session_id, token);
    return true;
}

std::optional<std::string> resolve_agent_id_for_reorientation(std::string_view payload) {
    // The payload's id, not ZIB_SESSION_ID: a hook sees that variable only when it was inherited
    // from another session. The refresh step has already written the new id into the record.
    if (const auto sid = payload::session_ref(payload::Payload::parse(payload)).id)
        if (auto perch = find_perch_by_session_readonly(*sid)) return perch;
    // No perch holds the payload's id, or the id is unusable: the perch of the parent Claude Code
    // process answers.
    return state::session_lookup::find_perch_by_parent_pid();
}

void dispatch_fire_echo_commune(std::string_view self_id, std::string_view prior_session_id,
                                std::string_view source_token) {
    const auto body = build_fire_echo_commune_body(prior_session_id, source_token);
    // The body is absent when the prior id is not of the Claude session-id shape.
    if (!body) return say("[FIRE-EC] malformed prior_session, skipping");
    // An invalid perch id ends the call without a word.
    if (!base::id_validate::validate_agent_id(self_id)) return;
    // Best effort: the session goes on without the digest, but not without a word.
    if (const auto sent =
            messaging::delivery::deliver_body(state::zibery::psyche_id(self_id), self_id, *body);
        !sent)
        say(fmt::format("[FIRE-EC] {}", sent.error()));
}

std::optional<std::string> build_fire_echo_commune_body(std::string_view prior_session_id,
                                                        std::string_view source_token) {
    // For prior id P and source clear, the body is the prefix followed by "P forward_to_self=true
    // source=clear".
    if (!base::session_id::is_session_id(prior_session_id)) return std::nullopt;
    return fmt::format("{}{} forward_to_self=true source={}",
                       messaging::event::FIRE_ECHO_COMMUNE_NOW_PREFIX, prior_session_id,
                       source_token);
}

// ---- Auto-pick.

AutoPickEnvSnapshot AutoPickEnvSnapshot::capture() {
    using platform::env::present;
    // Only whether each variable is present is recorded, never its value.
    return {.handoff_child = present(platform::env_name::ZIB_HANDOFF_CHILD),
            .trampoline_guard = present(platform::env_name::KVR_TRAMPOLINE_GUARD),
            .echo_commune = present(platform::env_name::ZIB_ECHO_COMMUNE),
            .skip_resume = present(platform::env_name::ZIB_SKIP_RESUME),
            .team_name = present(platform::env_name::CLAUDE_CODE_TEAM_NAME)};
}

AutoPickSourceInput parse_auto_pick_source_input(std::string_view payload) {
    // Both keys read as absent for an empty payload or one that is not a JSON object.
    auto keys = payload::read_keys(payload, {"source", "agent_type"});
    return {.source = std::move(keys[0]), .agent_type = std::move(keys[1])};
}

bool should_emit_auto_pick(const AutoPickEnvSnapshot& env, const AutoPickSourceInput& input,
                           bool parent_pid_has_active_perch) {
    // Only a fresh start is offered a pick: resume, clear, compact and a missing source are not.
    if (input.source != "startup") return false;
    if (input.agent_type) return false;
    if (env.handoff_child || env.trampoline_guard) return false;
    if (env.echo_commune) return false;
    if (env.skip_resume || env.team_name) return false;
    // A session that already owns a perch gets its resume block, not a pick.
    return !parent_pid_has_active_perch;
}

// The spec is wrapped in a kvr-live-auto-pick element and becomes one SessionStart hook-output
// line.
std::string auto_pick_line(std::string_view spec_json) {
    return hooks::output::session_start_output_line(
        fmt::format("<kvr-live-auto-pick>\n{}\n</kvr-live-auto-pick>", spec_json));
}

void emit_auto_pick(std::string_view spec_json) {
    const std::string line = auto_pick_line(spec_json);
    std::fwrite(line.data(), 1, line.size(), stdout);
    // The flush puts the pick line out before resume's blocks, which follow it in the same context
    // step.
    std::fflush(stdout);
}

// ---- The road.

int run() {
    // This step runs before standard input is read, since it needs only the executable's path.
    contained("environment lines", [] { (void)write_env_vars(); });
    std::string payload;
    // A failed read or a payload that is not UTF-8 leaves the payload empty; every later step then
    // finds no keys in it.
    if (auto in = platform::file_io::read_stdin(); in && base::utf8::valid(*in))
        payload = std::move(*in);
    contained("session id line", [&] { write_session_id(payload); });
    std::optional<std::string> prior;
    // This must come before the session-id refresh, which overwrites the record's session id.
    contained("prior session", [&] { prior = snapshot_prior_session_id(payload); });
    // A psyche's session is left alone: no Self's record is patched for it and it gets no
    // perch context, re-orientation or pick.
    const bool psyche =
        live::session::is_psyche_agent(payload::read_keys(payload, {"agent_type"})[0]);
    if (!psyche) contained("session-id refresh", [&] { refresh_info_json_session_id(payload); });
    // The trampoline runs before the sync, so settings.json takes the ZIB value the trampoline
    // just wrote.
    contained("version trampoline", [] { version_trampoline(); });
    contained("settings.json sync", [] { sync_settings_json(); });
    contained("context", [&] {
        if (psyche) return;
        // A re-orientation stands in for both the pick and resume's blocks.
        if (inject_reorientation_if_needed(payload, prior)) return;
        const auto env = AutoPickEnvSnapshot::capture();
        const auto input = parse_auto_pick_source_input(payload);
        // The same test as session resume's: a block of either kind, never both.
        const bool attached = !hooks::resume::session_perches().empty();
        if (should_emit_auto_pick(env, input, attached))
            emit_auto_pick(live::pick_spec::build_spec(std::nullopt).to_json());
        // run_with_input tests ZIB_SKIP_RESUME itself, so a skipped resume still lets a pick line
        // through only when should_emit_auto_pick also allowed it.
        hooks::resume::run_with_input(payload);
    });
    // Failed steps were reported on the way; the exit status is always 0.
    return 0;
}

}  // namespace hooks::session_start
