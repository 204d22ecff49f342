#pragma once
// The status record of an agent's psyche, status/<id>.json: its generation, session name and
// last start.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace state::psyche_status {

namespace fs = std::filesystem;

// The generation, session name and last start of an agent's psyche.
struct PsycheStatus {
    std::uint32_t generation = 0;
    std::string session_name;
    std::string last_started;

    // Strict: one object, the three keys each once and well typed; other keys ignored.
    static std::expected<PsycheStatus, std::string> parse(std::string_view json);
    // Indented JSON, keys in field order.
    std::string to_json() const;
    bool operator==(const PsycheStatus&) const = default;
};

// status/<id>.json (the status folder is created, also for a read).
fs::path psyche_status_path(std::string_view self_id);
// The record, or nothing when it is missing, unreadable or malformed.
std::optional<PsycheStatus> read_psyche_status(std::string_view self_id);
// Replaces the record whole.
std::expected<void, std::string> write_psyche_status(std::string_view self_id,
                                                     const PsycheStatus& status);

}  // namespace state::psyche_status
