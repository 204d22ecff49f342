/*
 * Reads, checks, writes and edits the perch record (info.json), and keeps the token that tells
 * cached session lookups a perch may have changed. Loading goes through read_info_text, a bounded
 * read of a regular file, then info_from_text, a UTF-8 check and the strict parse. Every edit goes
 * through locked_update: it takes the lock beside the file, reads the record, hands it to a
 * change, writes the merged text and renews the token when a lookup field moved. update_info and
 * edit_info are its two front ends, and ListMode turns listing flags into a filter.
 */
#include "state/perch_record.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <tuple>
#include <utility>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "platform/file_io.hpp"
#include "platform/file_lock.hpp"
#include "platform/local_time.hpp"
#include "platform/process_identity.hpp"
#include "state/zibery.hpp"

namespace state::perch_record {
namespace {

// Rows follow PerchState's declaration order, because json_name and debug_name index by the enum's
// value and perch_state_from_json casts the row index back. For example, Psyche is 3, which gives
// "psyche" and "Psyche". A new kind needs a row in the same place and a larger array size.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kStateNames{{
    {"listener", "Listener"},
    {"capsule", "Capsule"},
    {"live", "Live"},
    {"psyche", "Psyche"},
    {"spine", "Spine"},
    {"touch", "Touch"},
    {"working", "Working"},
}};

}  // namespace

std::string_view json_name(PerchState state) {
    return kStateNames[static_cast<std::size_t>(state)].first;
}

std::string_view debug_name(PerchState state) {
    return kStateNames[static_cast<std::size_t>(state)].second;
}

// Exact, case-sensitive match on the stored name, so "Live" or "live " finds nothing.
std::optional<PerchState> perch_state_from_json(std::string_view name) {
    for (std::size_t i = 0; i < kStateNames.size(); ++i)
        if (kStateNames[i].first == name) return static_cast<PerchState>(i);
    return std::nullopt;
}

std::optional<std::uint32_t> PidValue::number() const {
    if (const auto* n = std::get_if<std::uint32_t>(&value)) return *n;
    return std::nullopt;
}

const std::string* PidValue::text() const { return std::get_if<std::string>(&value); }

InfoJson InfoJson::create(std::string zib_id, std::string mode, std::uint32_t pid,
                          std::string session_id, PerchState state,
                          std::optional<std::uint32_t> parent_pid, std::optional<std::string> cwd) {
    InfoJson info;
    info.zib_id = std::move(zib_id);
    info.started = platform::local_time::format_timestamp();
    info.mode = std::move(mode);
    info.pid = PidValue::Number(pid);
    info.session_id = std::move(session_id);
    info.state = state;
    info.parent_pid = parent_pid;
    info.cwd = std::move(cwd);
    // A pid of 0 stands for no listening process, so no start token is asked for it. The parent's
    // token is asked only when a parent_pid is given.
    if (pid != 0) info.pid_start = platform::process_identity::start_token(pid);
    if (info.parent_pid)
        info.parent_start = platform::process_identity::start_token(*info.parent_pid);
    return info;
}

std::expected<InfoJson, std::string> InfoJson::parse(std::string_view text) {
    // Values of unknown keys are ignored whole, nested objects included, so only the record's
    // own keys are judged for repeats.
    auto doc = base::json::parse_strict(text, base::json::UniqueKeys::Top);
    // Parse errors come back in key order: zib_id, started, mode, pid, session_id, state, then the
    // optional members. So the message names the first bad key.
    if (!doc) return std::unexpected(std::move(doc.error()));
    if (!doc->is_object())
        return std::unexpected(std::string("invalid type: expected a JSON object"));

    InfoJson info;
    auto take_text = [&](std::string& out, std::string_view key) -> std::optional<std::string> {
        auto v = base::json::required_text(*doc, key);
        if (!v) return std::move(v.error());
        out = std::move(*v);
        return std::nullopt;
    };
    for (const auto& [out, key] :
         {std::pair{&info.zib_id, "zib_id"}, {&info.started, "started"}, {&info.mode, "mode"}})
        if (auto err = take_text(*out, key)) return std::unexpected(std::move(*err));

    const base::json::Value* pid = base::json::member(*doc, "pid");
    if (!pid) return std::unexpected(base::json::missing_field("pid"));
    // A value as_u32 accepts becomes a numeric pid, and any string becomes a text pid such as
    // "BUSY". Anything else refuses the whole record.
    if (auto n = base::json::as_u32(*pid))
        info.pid = PidValue::Number(*n);
    else if (pid->is_string())
        info.pid = PidValue::Text(pid->get<std::string>());
    else
        return std::unexpected(
            std::string("data did not match any variant of untagged enum PidValue"));
    if (auto err = take_text(info.session_id, "session_id"))
        return std::unexpected(std::move(*err));

    const base::json::Value* state = base::json::member(*doc, "state");
    if (!state) return std::unexpected(base::json::missing_field("state"));
    // The state must be a string and one of the table's exact names. A known kind in other case is
    // reported as an unknown variant.
    if (!state->is_string()) return std::unexpected(base::json::wrong_type("state", "a string"));
    const auto& state_name = state->get_ref<const std::string&>();
    const auto parsed_state = perch_state_from_json(state_name);
    if (!parsed_state)
        return std::unexpected(fmt::format("unknown variant `{}` for `state`", state_name));
    info.state = *parsed_state;

    auto parent_pid = base::json::optional_u32(*doc, "parent_pid");
    // Unlike a missing key, a present parent_pid, parent_id, agent_id, cwd or project_history that
    // the helper rejects fails the whole parse.
    if (!parent_pid) return std::unexpected(std::move(parent_pid.error()));
    info.parent_pid = *parent_pid;
    for (const auto& [out, key] : {std::pair{&info.parent_id, "parent_id"},
                                   {&info.agent_id, "agent_id"},
                                   {&info.cwd, "cwd"}}) {
        auto v = base::json::optional_text(*doc, key);
        if (!v) return std::unexpected(std::move(v.error()));
        *out = std::move(*v);
    }
    auto history = base::json::text_array(*doc, "project_history");
    if (!history) return std::unexpected(std::move(history.error()));
    info.project_history = std::move(*history);
    // The start tokens are lenient: a missing value, a negative number or a string simply reads as
    // none. judge then treats the pid as coming from an older build.
    for (const auto& [out, key] :
         {std::pair{&info.pid_start, "pid_start"}, {&info.parent_start, "parent_start"}})
        if (const base::json::Value* start = base::json::member(*doc, key);
            start && start->is_number_unsigned())
            *out = start->get<std::uint64_t>();
    return info;
}

std::string InfoJson::to_json() const {
    base::json::Value j = base::json::Value::object();
    j["zib_id"] = zib_id;
    j["started"] = started;
    j["mode"] = mode;
    // The variant holds either a number or a text, so text() cannot be null in the else branch.
    if (const auto n = pid.number())
        j["pid"] = *n;
    else
        j["pid"] = *pid.text();
    j["session_id"] = session_id;
    j["state"] = std::string(json_name(state));
    if (parent_pid) j["parent_pid"] = *parent_pid;
    if (parent_id) j["parent_id"] = *parent_id;
    if (agent_id) j["agent_id"] = *agent_id;
    if (cwd) j["cwd"] = *cwd;
    if (!project_history.empty()) j["project_history"] = project_history;
    if (pid_start) j["pid_start"] = *pid_start;
    if (parent_start) j["parent_start"] = *parent_start;
    return base::json::dump(j);
}

std::expected<std::string, RecordError> read_info_text(const std::filesystem::path& info_path) {
    // Existence is asked first so that an absent file is Missing, not Unreadable. The read accepts
    // only a regular file of at most kMaxRecordBytes.
    if (!platform::file_io::entry_exists(info_path))
        return std::unexpected(RecordError{RecordError::Missing, "no record"});
    auto text = platform::file_io::read_regular_file(info_path, kMaxRecordBytes,
                                                     platform::file_io::Links::Refuse);
    if (!text)
        return std::unexpected(RecordError{RecordError::Unreadable, std::move(text.error())});
    return std::move(*text);
}

std::expected<InfoJson, RecordError> info_from_text(std::string_view text) {
    // Invalid bytes are reported as Malformed "not UTF-8" before the JSON reader sees them.
    if (!base::utf8::valid(text))
        return std::unexpected(RecordError{RecordError::Malformed, "not UTF-8"});
    auto info = InfoJson::parse(text);
    if (!info) return std::unexpected(RecordError{RecordError::Malformed, std::move(info.error())});
    return std::move(*info);
}

std::expected<InfoJson, RecordError> load_info(const std::filesystem::path& info_path) {
    const auto text = read_info_text(info_path);
    if (!text) return std::unexpected(text.error());
    return info_from_text(*text);
}

// Drops the reason: a missing record and a malformed one both give nothing.
std::optional<InfoJson> read_info(const std::filesystem::path& info_path) {
    auto info = load_info(info_path);
    if (!info) return std::nullopt;
    return std::move(*info);
}

std::expected<void, std::string> write_info(const std::filesystem::path& info_path,
                                            const InfoJson& info) {
    // Writes to_json whole, without the lock or the merge. Members the type does not know are not
    // carried over, unlike an edit through update_info.
    return platform::file_io::atomic_write_string(info_path, info.to_json());
}

namespace {

// Every member of the record type: one the record no longer has goes at a rewrite, so that a
// dead poll's start token never outlives its pid.
constexpr std::array<std::string_view, 13> kKnownKeys = {
    "zib_id",          "started",    "mode",        "pid",      "session_id",
    "state",           "parent_pid", "parent_id",   "agent_id", "cwd",
    "project_history", "pid_start",  "parent_start"};

// The record's text, with the members of `old` that the type does not know kept in their
// places; known members take the record's values (and go when the record has none).
std::string merged_text(const InfoJson& record, const base::json::Value& old) {
    // The new record is read back as JSON so its members can be placed one by one. If that fails,
    // or the old value is not an object (the null locked_update passes when there was no usable
    // record), the plain record text is written.
    auto known = base::json::parse(record.to_json());
    if (!known || !old.is_object()) return record.to_json();
    base::json::Value out = base::json::Value::object();
    // Walks the old members in their order. A known key the new record has takes its new value,
    // and a known key it lacks is dropped, so a pid_start goes when the pid becomes "BUSY". A key
    // the type does not know keeps its old value.
    for (const auto& [key, value] : old.items()) {
        if (const auto it = known->find(key); it != known->end())
            out[key] = *it;
        else if (std::find(kKnownKeys.begin(), kKnownKeys.end(), key) == kKnownKeys.end())
            out[key] = value;
    }
    // Members the old file did not have, such as a newly set parent_start, are appended after the
    // old ones.
    for (const auto& [key, value] : known->items())
        if (!out.contains(key)) out[key] = value;
    return base::json::dump(out);
}

}  // namespace

namespace {

// The one locked read-change-write; `change` sees the record or why there is none.
std::expected<bool, std::string> locked_update(
    const std::filesystem::path& info_path,
    const std::function<std::optional<InfoJson>(std::expected<InfoJson, RecordError>)>& change) {
    // The lock object lives until return, so the read, the change, the write and the token note
    // all happen under it.
    auto lock = platform::file_lock::FileLock::beside(info_path);
    if (!lock)
        return std::unexpected(fmt::format("cannot lock {}: {}", info_path.string(), lock.error()));
    const auto text = read_info_text(info_path);
    auto current = text ? info_from_text(*text) : std::unexpected(text.error());
    // The raw JSON is kept only when the record read as a record. Otherwise merged_text gets a
    // null and writes the plain record.
    const base::json::Value raw =
        current ? base::json::parse(*text).value_or(base::json::Value()) : base::json::Value();
    // What a session's lookup of its perch goes by, before the change.
    const auto looked_up = [](const InfoJson& r) {
        return std::make_tuple(r.zib_id, r.session_id, r.state, r.parent_pid, r.parent_start);
    };
    std::optional<decltype(looked_up(std::declval<const InfoJson&>()))> before;
    if (current) before.emplace(looked_up(*current));
    const auto next = change(std::move(current));
    // A change that declines writes nothing and leaves the token alone.
    if (!next) return false;
    if (auto w = platform::file_io::atomic_write_string(info_path, merged_text(*next, raw)); !w)
        return std::unexpected(fmt::format("cannot write {}: {}", info_path.string(), w.error()));
    // After the write: a lookup that reads the new token also reads the new record.
    if (!before || *before != looked_up(*next))
        note_perches_changed(info_path.parent_path().parent_path());
    return true;
}

}  // namespace

std::expected<bool, std::string> update_info(const std::filesystem::path& info_path,
                                             const RecordChange& change) {
    return locked_update(info_path, [&](std::expected<InfoJson, RecordError> current) {
        // Any read error becomes nothing here, so this caller's change cannot tell a missing
        // record from a malformed one.
        return change(current ? std::optional<InfoJson>(std::move(*current)) : std::nullopt);
    });
}

std::expected<bool, std::string> edit_info(const std::filesystem::path& info_path,
                                           const std::function<bool(InfoJson&)>& change) {
    // Holds why there was no record, because locked_update reports only false when the change
    // returns nothing.
    std::optional<RecordError> none;
    auto done = locked_update(
        info_path, [&](std::expected<InfoJson, RecordError> current) -> std::optional<InfoJson> {
            if (!current) {
                none = current.error();
                return std::nullopt;
            }
            if (!change(*current)) return std::nullopt;
            return std::move(*current);
        });
    // False from a missing or malformed record becomes an error. False from a change that chose
    // not to write stays a plain false.
    if (done && none)
        return std::unexpected(none->kind == RecordError::Missing
                                   ? std::string("no record")
                                   : fmt::format("malformed record: {}", none->message));
    return done;
}

std::string perches_changed_token(const std::filesystem::path& zibery) {
    // The read is capped at 256 bytes and refuses links. Any failure gives the empty string.
    return platform::file_io::read_regular_file(state::zibery::perches_changed_file(zibery), 256,
                                                platform::file_io::Links::Refuse)
        .value_or("");
}

void note_perches_changed(const std::filesystem::path& zibery) {
    // unique_token runs under base::contain_stop; when it yields nothing, the old token stays. A
    // failed write is ignored too.
    const auto token = base::contain_stop([] { return state::zibery::unique_token(); });
    if (!token) return;
    (void)platform::file_io::atomic_write_string(state::zibery::perches_changed_file(zibery),
                                                 *token);
}

ListMode ListMode::from_flags(bool all, bool offline) {
    // Offline is checked first, so it wins over all.
    if (offline) return ListMode{Offline};
    if (all) return ListMode{All};
    return ListMode{Online};
}

std::string_view ListMode::debug_name() const {
    switch (value) {
        case Online:
            return "Online";
        case All:
            return "All";
        case Offline:
            return "Offline";
    }
    // Reached only for a value outside the three enumerators.
    return "Online";
}

}  // namespace state::perch_record
