#pragma once
// The perch record: its types, its strict reading and writing, and the listing filter.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace state::perch_record {

// The kind of perch. Order is the numbering (0..6).
enum class PerchState { Listener, Capsule, Live, Psyche, Spine, Touch, Working };

// "listener", "capsule", ... as stored in info.json.
std::string_view json_name(PerchState state);
// "Listener", "Capsule", ... for failure reports.
std::string_view debug_name(PerchState state);
// The state whose lower-case name is exactly `name`; nothing otherwise ("Live" included).
std::optional<PerchState> perch_state_from_json(std::string_view name);

// A record's `pid`: a process id, or a text such as "BUSY" written by a listener at shutdown.
struct PidValue {
    std::variant<std::uint32_t, std::string> value;

    static PidValue Number(std::uint32_t pid) { return PidValue{pid}; }
    static PidValue Text(std::string text) { return PidValue{std::move(text)}; }
    // The process id, or nothing for a text pid.
    std::optional<std::uint32_t> number() const;
    // The text, or nullptr for a numeric pid.
    const std::string* text() const;
    bool operator==(const PidValue&) const = default;
};

// The perch record, info.json. Field order is the key order of the written JSON.
struct InfoJson {
    std::string zib_id;
    std::string started;
    std::string mode;
    PidValue pid;
    std::string session_id;
    PerchState state = PerchState::Listener;
    std::optional<std::uint32_t> parent_pid;
    std::optional<std::string> parent_id;
    std::optional<std::string> agent_id;
    std::optional<std::string> cwd;
    std::vector<std::string> project_history;
    // The start token of the process `pid` names (platform::process_identity), so that the
    // process is known exactly, however its pid is reused. Records of older builds have none.
    std::optional<std::uint64_t> pid_start;
    // The same for the Claude Code process `parent_pid` names: a perch with no listener lives
    // as long as that very process. Records of older builds have none.
    std::optional<std::uint64_t> parent_start;

    // A fresh record: `started` is format_timestamp() now, parent_id/agent_id absent,
    // project_history empty, pid_start and parent_start the start tokens of `pid` and
    // `parent_pid` when they are running. Writes nothing.
    static InfoJson create(std::string zib_id, std::string mode, std::uint32_t pid,
                           std::string session_id, PerchState state,
                           std::optional<std::uint32_t> parent_pid, std::optional<std::string> cwd);

    // Strict reading: one JSON object, no duplicate keys, the six required keys present and
    // well typed, unknown keys ignored; a pid_start or parent_start that is not an unsigned
    // number reads as none. The error carries the reader's message.
    static std::expected<InfoJson, std::string> parse(std::string_view json);

    // Compact JSON, keys in field order, absent optionals and an empty history left out.
    std::string to_json() const;

    bool operator==(const InfoJson&) const = default;
};

// A record file is never larger than this; anything bigger is not read.
inline constexpr std::size_t kMaxRecordBytes = 1 << 20;

// Why a perch has no record to use.
struct RecordError {
    enum Kind {
        Missing,     // no entry named info.json
        Unreadable,  // not a regular file, too large, or the read failed
        Malformed,   // not UTF-8, or not a record by InfoJson::parse
    };
    Kind kind = Missing;
    std::string message;  // the reason, for reports
};

// The record file's bytes: Missing or Unreadable (regular files of at most kMaxRecordBytes
// only, so a FIFO or a link to a device is refused without blocking).
std::expected<std::string, RecordError> read_info_text(const std::filesystem::path& info_path);

// The record in `text`, or Malformed with the reader's message.
std::expected<InfoJson, RecordError> info_from_text(std::string_view text);

// read_info_text, then info_from_text.
std::expected<InfoJson, RecordError> load_info(const std::filesystem::path& info_path);

// The record at `info_path`, or nothing when it is missing, unreadable, not UTF-8 or malformed.
std::optional<InfoJson> read_info(const std::filesystem::path& info_path);

// Replaces the record at `info_path` whole with its compact form (temporary file, then rename),
// so a reader never sees a half-written record. The folder must exist.
std::expected<void, std::string> write_info(const std::filesystem::path& info_path,
                                            const InfoJson& info);

// The one edit of a record. Under the record's file lock (platform::file_lock, "info.json.lock"
// beside it) it reads the record, hands it to `change` (nothing when there is none or it does
// not read as a record) and writes the record `change` returns, replaced whole; `change`
// returning nothing leaves the file as it is. Members the record type does not know keep their
// values and places. True when a record was written; the reason when the lock or the write
// failed. Every writer of a record goes through here, so that no edit undoes another's.
using RecordChange = std::function<std::optional<InfoJson>(std::optional<InfoJson> current)>;
std::expected<bool, std::string> update_info(const std::filesystem::path& info_path,
                                             const RecordChange& change);

// update_info for a record that must be there: `change` edits it and says whether to write.
// Fails ("no record", "malformed record: …") when the record is missing or does not read.
std::expected<bool, std::string> edit_info(const std::filesystem::path& info_path,
                                           const std::function<bool(InfoJson&)>& change);

// A token that takes a new value whenever a perch may have come to belong to a session it did
// not belong to before, so that a hook's cached answer "this session has no perch" holds only
// while the token stays. The record edit above renews it when a record is written new or its
// zib_id, session, state or Claude Code process changes; bringing a perch online renews it
// when its ready file appears. It lives in the zibery folder (state::zibery::
// perches_changed_file); the token is empty when there is none or it cannot be read.
std::string perches_changed_token(const std::filesystem::path& zibery);
// Gives the token a new value. A failure is ignored: a cached answer then lives out its time.
void note_perches_changed(const std::filesystem::path& zibery);

// Which perches a listing shows.
struct ListMode {
    enum Value { Online, All, Offline };
    Value value = Online;

    // Offline when `offline`, whatever `all` says; else All when `all`; else Online.
    static ListMode from_flags(bool all, bool offline);
    bool shows_online() const { return value == Online || value == All; }
    bool shows_offline() const { return value == All || value == Offline; }
    std::string_view debug_name() const;
    bool operator==(const ListMode&) const = default;
};

}  // namespace state::perch_record
