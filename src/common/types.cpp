/*
 * Converts perch states to and from their JSON and display names, and reads and writes a perch's
 * info.json record as InfoJson. parse accepts only a JSON object with unique top-level keys,
 * checks each known field's type as it meets it, ignores unknown keys, then requires six core
 * fields. to_json writes the fields back in a fixed order, leaving out unset optional ones.
 * read_info and write_info join these to the file layer, and ListMode turns two flags into one of
 * three modes.
 */
#include "common/types.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "common/file_io.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "common/zibery.hpp"

namespace common::types {
namespace {

using ojson = nlohmann::ordered_json;

// The order must follow PerchState's enumerators, since both name lookups index this array by the
// enum value and perch_state_from_json casts the index back; "spine" is index 4.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kStateNames{{
    {"listener", "Listener"},
    {"capsule", "Capsule"},
    {"live", "Live"},
    {"psyche", "Psyche"},
    {"spine", "Spine"},
    {"touch", "Touch"},
    {"working", "Working"},
}};


// A JSON integer in 0..4294967295 ("-0" included); nothing for any other value.
std::optional<std::uint32_t> as_u32(const ojson& v) {
    constexpr auto max = std::numeric_limits<std::uint32_t>::max();
    if (v.is_number_unsigned()) {
        const auto n = v.get<std::uint64_t>();
        if (n <= max) return static_cast<std::uint32_t>(n);
    } else if (v.is_number_integer()) {
        const auto n = v.get<std::int64_t>();
        if (n >= 0 && static_cast<std::uint64_t>(n) <= max) return static_cast<std::uint32_t>(n);
    }
    return std::nullopt;
}

std::string wrong_type(std::string_view key, std::string_view expected) {
    return fmt::format("invalid type for `{}`: expected {}", key, expected);
}

}  // namespace

std::string_view json_name(PerchState state) {
    return kStateNames[static_cast<std::size_t>(state)].first;
}

std::string_view debug_name(PerchState state) {
    return kStateNames[static_cast<std::size_t>(state)].second;
}

// Matching is exact and case-sensitive, so "Live" is refused while "live" gives index 2.
std::optional<PerchState> perch_state_from_json(std::string_view name) {
    for (std::size_t i = 0; i < kStateNames.size(); ++i)
        if (kStateNames[i].first == name) return static_cast<PerchState>(i);
    return std::nullopt;
}

// Empty for a text pid; text() is the counterpart and gives nullptr for a numeric one.
std::optional<std::uint32_t> PidValue::number() const {
    if (const auto* n = std::get_if<std::uint32_t>(&value)) return *n;
    return std::nullopt;
}

const std::string* PidValue::text() const { return std::get_if<std::string>(&value); }

// started is stamped with the current time; parent_id, agent_id and project_history stay empty.
InfoJson InfoJson::create(std::string zib_id, std::string mode, std::uint32_t pid,
                          std::string session_id, PerchState state,
                          std::optional<std::uint32_t> parent_pid, std::optional<std::string> cwd) {
    InfoJson info;
    info.zib_id = std::move(zib_id);
    info.started = common::time::format_timestamp();
    info.mode = std::move(mode);
    info.pid = PidValue::Number(pid);
    info.session_id = std::move(session_id);
    info.state = state;
    info.parent_pid = parent_pid;
    info.cwd = std::move(cwd);
    return info;
}

std::expected<InfoJson, std::string> InfoJson::parse(std::string_view json) {
    // Keys of the record object itself; values of unknown keys are ignored whole, nested
    // objects included, so only the top level is checked for repeats.
    std::set<std::string> seen;
    // Only the first repeated key is kept; it is reported after parsing ends, before any type
    // check.
    std::optional<std::string> duplicate;
    const ojson::parser_callback_t watch = [&](int depth, ojson::parse_event_t event,
                                               ojson& parsed) {
        if (event == ojson::parse_event_t::key && depth == 1 && !duplicate) {
            std::string key = parsed.get<std::string>();
            if (!seen.insert(key).second) duplicate = std::move(key);
        }
        // Returning true keeps every value and lets parsing go on; the parsed object holds one
        // value per key, which is why repeats must be caught here.
        return true;
    };

    ojson doc;
    try {
        doc = ojson::parse(json.begin(), json.end(), watch);
    } catch (const ojson::parse_error& e) {
        return std::unexpected(std::string(e.what()));
    }
    if (duplicate) return std::unexpected(fmt::format("duplicate field `{}`", *duplicate));
    // Checked after the duplicate test, so {"a":1,"a":2} reports the duplicate, while an array or
    // number reports the type.
    if (!doc.is_object())
        return std::unexpected(std::string("invalid type: expected a JSON object"));

    InfoJson info;
    bool have_zib_id = false, have_started = false, have_mode = false, have_pid = false,
         have_session_id = false, have_state = false;

    // ordered_json keeps document order, so when several fields are wrong the first in the text is
    // the one reported.
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        const std::string& key = it.key();
        const ojson& v = it.value();
        // Values go straight into `info`; when a later field fails, the partly filled record is
        // dropped with the error.
        auto text_field = [&](std::string& out, bool& have) -> std::optional<std::string> {
            if (!v.is_string()) return wrong_type(key, "a string");
            out = v.get<std::string>();
            have = true;
            return std::nullopt;
        };
        auto optional_text = [&](std::optional<std::string>& out) -> std::optional<std::string> {
            if (v.is_null()) return std::nullopt;
            if (!v.is_string()) return wrong_type(key, "a string or null");
            out = v.get<std::string>();
            return std::nullopt;
        };

        std::optional<std::string> err;
        if (key == "zib_id") {
            err = text_field(info.zib_id, have_zib_id);
        } else if (key == "started") {
            err = text_field(info.started, have_started);
        } else if (key == "mode") {
            err = text_field(info.mode, have_mode);
        } else if (key == "session_id") {
            err = text_field(info.session_id, have_session_id);
        } else if (key == "pid") {
            // A number in range wins and a string is kept as text; anything else, such as -1,
            // 4294967296, 5.5 or null, is refused.
            if (auto n = as_u32(v))
                info.pid = PidValue::Number(*n);
            else if (v.is_string())
                info.pid = PidValue::Text(v.get<std::string>());
            else
                err = "data did not match any variant of untagged enum PidValue";
            have_pid = true;
        } else if (key == "state") {
            // A name outside the table and a non-string get different messages, e.g. "unknown
            // variant `idle` for `state`".
            const auto state = v.is_string()
                                   ? perch_state_from_json(v.get_ref<const std::string&>())
                                   : std::nullopt;
            if (state) {
                info.state = *state;
                have_state = true;
            } else {
                err = v.is_string() ? fmt::format("unknown variant `{}` for `state`",
                                                  v.get_ref<const std::string&>())
                                    : wrong_type(key, "a string");
            }
        } else if (key == "parent_pid") {
            if (!v.is_null()) {
                if (auto n = as_u32(v))
                    info.parent_pid = *n;
                else
                    err = wrong_type(key, "an integer from 0 to 4294967295 or null");
            }
        } else if (key == "parent_id") {
            err = optional_text(info.parent_id);
        } else if (key == "agent_id") {
            err = optional_text(info.agent_id);
        } else if (key == "cwd") {
            err = optional_text(info.cwd);
        } else if (key == "project_history") {
            if (!v.is_array()) {
                err = wrong_type(key, "an array of strings");
            } else {
                // Names are appended in array order; one non-string element fails the whole
                // record.
                for (const auto& name : v) {
                    if (!name.is_string()) {
                        err = wrong_type(key, "an array of strings");
                        break;
                    }
                    info.project_history.push_back(name.get<std::string>());
                }
            }
        }
        // An unknown key matches no branch, leaves err empty and is skipped.
        if (err) return std::unexpected(std::move(*err));
    }

    // Missing fields are reported in this fixed order, not document order: with pid and state both
    // absent the message names `pid`.
    const std::pair<bool, const char*> required[] = {
        {have_zib_id, "zib_id"}, {have_started, "started"},       {have_mode, "mode"},
        {have_pid, "pid"},       {have_session_id, "session_id"}, {have_state, "state"},
    };
    for (const auto& [have, name] : required)
        if (!have) return std::unexpected(fmt::format("missing field `{}`", name));
    return info;
}

// The ordered object keeps the insertion order below in the output. Unset optionals and an empty
// project_history are left out, and parse reads their absence back as the same empty values.
std::string InfoJson::to_json() const {
    ojson j = ojson::object();
    j["zib_id"] = zib_id;
    j["started"] = started;
    j["mode"] = mode;
    // A text pid is written as a JSON string, so even "123" comes back from parse as text.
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
    // Compact, UTF-8 as is; bytes that are not UTF-8 become U+FFFD rather than an exception.
    return j.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

std::optional<InfoJson> read_info(const std::filesystem::path& info_path) {
    const auto text = common::file_io::read_file(info_path);
    // Text that is not valid UTF-8 is refused before parsing; any read, UTF-8 or parse failure
    // gives nothing, without its reason.
    if (!text || !utf8::valid(*text)) return std::nullopt;
    auto info = InfoJson::parse(*text);
    if (!info) return std::nullopt;
    return std::move(*info);
}

std::expected<void, std::string> write_info(const std::filesystem::path& info_path,
                                            const InfoJson& info) {
    return common::zibery::atomic_write_string(info_path, info.to_json());
}

std::optional<std::uint32_t> get_pid_from_info(const std::filesystem::path& perch_folder) {
    const auto info = read_info(perch_folder / "info.json");
    if (!info) return std::nullopt;
    // A text pid gives nothing, as a missing or unreadable file does.
    return info->pid.number();
}

std::optional<std::uint32_t> get_parent_pid_from_info(const std::filesystem::path& perch_folder) {
    const auto info = read_info(perch_folder / "info.json");
    if (!info) return std::nullopt;
    return info->parent_pid;
}

}  // namespace common::types

namespace common::list_filter {

ListMode ListMode::from_flags(bool all, bool offline) {
    // offline is tested first, so both flags set give Offline; neither gives Online.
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
    // Reached only for a value outside the three enumerators, which is named Online.
    return "Online";
}

}  // namespace common::list_filter
