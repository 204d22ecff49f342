#include "state/session_lookup.hpp"

#include <fmt/format.h>

#include "base/id_validate.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "platform/file_io.hpp"
#include "platform/process.hpp"
#include "state/perch.hpp"
#include "state/perch_record.hpp"
#include "state/perches.hpp"
#include "state/zibery.hpp"

namespace state::session_lookup {
namespace fs = std::filesystem;

namespace {

bool is_self_state(state::perch_record::PerchState state) {
    using state::perch_record::PerchState;
    return state != PerchState::Psyche && state != PerchState::Spine && state != PerchState::Touch;
}

// The cache holds {"session_id":…,"perch_id":…}. It is trusted only while that perch is still
// marked online and its record still names the session.
std::optional<std::string> read_session_cache(std::string_view session_id) {
    // Read like a record: never a FIFO or a device, never more than a record's size.
    const auto text = platform::file_io::read_regular_file(session_cache_path(),
                                                           state::perch_record::kMaxRecordBytes,
                                                           platform::file_io::Links::Refuse);
    if (!text) return std::nullopt;
    const auto cache = base::json::parse(*text);
    if (!cache) return std::nullopt;
    const auto sid = base::json::text_member(*cache, "session_id");
    const auto perch_member = base::json::text_member(*cache, "perch_id");
    if (!sid || !perch_member || *sid != session_id) return std::nullopt;
    const std::string& perch = *perch_member;
    if (!base::id_validate::validate_agent_id(perch)) return std::nullopt;
    if (!platform::file_io::entry_exists(state::zibery::ready_file(perch))) return std::nullopt;
    const auto record = state::perch_record::read_info(state::zibery::info_file(perch));
    if (!record || record->session_id != session_id || record->zib_id != perch ||
        !is_self_state(record->state))
        return std::nullopt;
    return perch;
}

void write_session_cache(std::string_view session_id, std::string_view perch_id) {
    const base::json::Value cache = {{"session_id", session_id}, {"perch_id", perch_id}};
    // A cache that cannot be written only costs the next hook a slower lookup.
    (void)platform::file_io::atomic_write_string(session_cache_path(), base::json::dump(cache));
}

}  // namespace

std::optional<std::vector<SelfPerch>> list_self_perches() {
    auto walked = state::perches::walk();
    if (!walked) return std::nullopt;
    std::vector<SelfPerch> out;
    for (auto& perch : *walked) {
        if (!perch.ready || !perch.record || !is_self_state(perch.record->state)) continue;
        // Callers build paths from the id: it must be a valid id naming this very folder.
        if (!perch.addressable() || perch.record->zib_id != perch.name) continue;
        out.emplace_back(std::move(perch.name), std::move(*perch.record));
    }
    return out;
}

std::optional<std::string> find_perch_by_parent_pid() {
    const auto perches = list_self_perches();
    if (!perches) return std::nullopt;
    const auto parent = platform::process::get_parent_pid();
    if (!parent) return std::nullopt;
    for (const auto& [id, record] : *perches)
        if (state::perch::names_session_process(record, *parent)) return id;
    return std::nullopt;
}

fs::path session_cache_path() {
    return state::zibery::session_cache_file(state::zibery::zibery_dir());
}

void clear_session_cache() {
    std::error_code ec;
    fs::remove(session_cache_path(), ec);
}

std::optional<std::string> find_perch_by_session(std::string_view session_id) {
    // An empty session_id in a record means "no session"; it must not match an empty id.
    if (session_id.empty()) return std::nullopt;
    if (auto cached = read_session_cache(session_id)) return cached;

    if (const auto perches = list_self_perches()) {
        for (const auto& [id, record] : *perches) {
            if (record.session_id == session_id) {
                write_session_cache(session_id, id);
                return id;
            }
        }
    }
    // Claude Code rotated its session id: the record still names the previous one.
    auto by_parent = find_perch_by_parent_pid();
    if (by_parent && patch_session_id(*by_parent, session_id))
        write_session_cache(session_id, *by_parent);
    return by_parent;
}

std::expected<void, std::string> patch_session_id(std::string_view perch_id,
                                                  std::string_view session_id) {
    if (auto valid = base::id_validate::validate_agent_id(perch_id); !valid)
        return std::unexpected(valid.error().message());
    const fs::path folder = state::zibery::perch_dir(perch_id);
    const auto written = state::perch::edit_record(folder, [&](state::perch_record::InfoJson& record) {
        record.session_id = std::string(session_id);
        return true;
    });
    if (!written)
        return std::unexpected(
            fmt::format("{}: {}", state::zibery::PerchFiles{folder}.info().string(),
                        written.error()));
    return {};
}

}  // namespace state::session_lookup
