#include "state/session_lookup.hpp"

#include <fmt/format.h>

#include "base/id_validate.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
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

// The cache holds {"sessions":[…]}, newest first: the answers for several sessions at once (a
// user runs many). For a session with a perch {"session_id":…,"perch_id":…}, trusted while that
// perch is still marked online and its record still names the session. For a session without
// one {"session_id":…,"perch_id":null,"parent_pid":…,"perches":…,"at":…}, trusted while the
// Claude Code process above is the same, no perch may have come to a session since (the
// perches token of state::perch_record, renewed by every record edit and bring-online that could
// give one) and for kNoPerchTrusted at most, for a perch written by other means. So a hook costs
// a session the same whether it has a perch or not, however many perches there are.
constexpr std::size_t kMaxCached = 64;
constexpr std::int64_t kNoPerchTrusted = 30;  // seconds

std::vector<base::json::Value> read_cached() {
    // Read like a record: never a FIFO or a device, never more than a record's size.
    const auto text = platform::file_io::read_regular_file(session_cache_path(),
                                                           state::perch_record::kMaxRecordBytes,
                                                           platform::file_io::Links::Refuse);
    if (!text) return {};
    const auto cache = base::json::parse(*text);
    if (!cache) return {};
    const auto* sessions = base::json::member(*cache, "sessions");
    if (!sessions || !sessions->is_array()) return {};
    std::vector<base::json::Value> entries;
    for (const auto& entry : *sessions)
        if (entry.is_object() && base::json::text_member(entry, "session_id"))
            entries.push_back(entry);
    return entries;
}

const base::json::Value* cached_entry(const std::vector<base::json::Value>& entries,
                                      std::string_view session_id) {
    for (const auto& entry : entries)
        if (base::json::text_member(entry, "session_id") == session_id) return &entry;
    return nullptr;
}

// The perch a cached entry names, while it still holds.
std::optional<std::string> cached_perch(const base::json::Value& entry,
                                        std::string_view session_id) {
    const auto perch_member = base::json::text_member(entry, "perch_id");
    if (!perch_member) return std::nullopt;
    const std::string& perch = *perch_member;
    if (!base::id_validate::validate_agent_id(perch)) return std::nullopt;
    const auto files = state::perch::files(perch);
    const bool ready = platform::file_io::entry_exists(files.ready());
    if (!ready) return std::nullopt;
    const auto record = state::perch_record::read_info(files.info());
    if (!record || record->session_id != session_id || record->zib_id != perch ||
        !is_self_state(record->state) ||
        !state::perch::is_served(ready, &*record, platform::file_io::mtime_epoch(files.info())))
        return std::nullopt;
    return perch;
}

base::json::Value perch_entry(std::string_view session_id, std::string_view perch_id) {
    return {{"session_id", session_id}, {"perch_id", perch_id}};
}

base::json::Value no_perch_entry(std::string_view session_id, std::optional<std::uint32_t> parent,
                                 const std::string& token) {
    base::json::Value entry = {{"session_id", session_id}, {"perch_id", nullptr}};
    entry["parent_pid"] = parent ? base::json::Value(*parent) : base::json::Value(nullptr);
    entry["perches"] = token;
    entry["at"] = base::time::now_epoch_secs();
    return entry;
}

// Whether a cached "no perch" answer still holds: the same Claude Code process above, the same
// token (one there is), and recent.
bool still_no_perch(const base::json::Value& entry, std::optional<std::uint32_t> parent,
                    const std::string& token) {
    const auto* perch_member = base::json::member(entry, "perch_id");
    if (!perch_member || !perch_member->is_null()) return false;
    if (token.empty() || base::json::text_member(entry, "perches") != token) return false;
    const auto* cached_parent = base::json::member(entry, "parent_pid");
    if (!cached_parent) return false;
    const auto cached = cached_parent->is_null() ? std::optional<std::uint32_t>()
                                                 : base::json::as_u32(*cached_parent);
    if ((!cached_parent->is_null() && !cached) || cached != parent) return false;
    const auto* at = base::json::member(entry, "at");
    if (!at || !at->is_number_integer()) return false;
    const std::int64_t age = base::time::now_epoch_secs() - at->get<std::int64_t>();
    return age >= 0 && age < kNoPerchTrusted;
}

// Puts `entry` first, in place of any earlier one of its session. A cache that cannot be
// written (or a write another hook undoes at the same moment) only costs a later hook a walk.
void write_cached(std::vector<base::json::Value> entries, base::json::Value entry) {
    const auto session = base::json::text_member(entry, "session_id");
    std::erase_if(entries, [&](const base::json::Value& e) {
        return base::json::text_member(e, "session_id") == session;
    });
    entries.insert(entries.begin(), std::move(entry));
    if (entries.size() > kMaxCached) entries.resize(kMaxCached);
    base::json::Value cache;
    cache["sessions"] = std::move(entries);
    (void)platform::file_io::atomic_write_string(session_cache_path(), base::json::dump(cache));
}

// The first self perch among `perches` whose recorded Claude Code process is `parent`.
std::optional<std::string> by_parent(const std::vector<SelfPerch>& perches,
                                     std::optional<std::uint32_t> parent) {
    if (!parent) return std::nullopt;
    for (const auto& [id, record] : perches)
        if (state::perch::names_session_process(record, *parent)) return id;
    return std::nullopt;
}

}  // namespace

std::optional<std::vector<SelfPerch>> list_self_perches() {
    auto walked = state::perches::walk();
    if (!walked) return std::nullopt;
    std::vector<SelfPerch> out;
    for (auto& perch : *walked) {
        if (!perch.record || !is_self_state(perch.record->state)) continue;
        if (!state::perch::is_served(perch.ready, &*perch.record, perch.written)) continue;
        // Callers build paths from the id: it must be a valid id naming this very folder.
        if (!perch.addressable() || perch.record->zib_id != perch.name) continue;
        out.emplace_back(std::move(perch.name), std::move(*perch.record));
    }
    return out;
}

std::optional<std::string> find_perch_by_parent_pid() {
    // Asked first: without a Claude Code process above, no perch is looked at.
    const auto parent = platform::process::get_parent_pid();
    if (!parent) return std::nullopt;
    const auto perches = list_self_perches();
    if (!perches) return std::nullopt;
    return by_parent(*perches, parent);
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
    auto entries = read_cached();
    const auto* entry = cached_entry(entries, session_id);
    if (entry)
        if (auto cached = cached_perch(*entry, session_id)) return cached;
    const auto zibery = state::zibery::zibery_dir();
    const auto parent = platform::process::get_parent_pid();
    // Read before the walk: a perch that comes to the session during it renews the token.
    std::string token = state::perch_record::perches_changed_token(zibery);
    if (token.empty()) {
        state::perch_record::note_perches_changed(zibery);
        token = state::perch_record::perches_changed_token(zibery);
    }
    if (entry && still_no_perch(*entry, parent, token)) return std::nullopt;

    const auto perches = list_self_perches();
    if (!perches) return std::nullopt;
    for (const auto& [id, record] : *perches) {
        if (record.session_id == session_id) {
            write_cached(std::move(entries), perch_entry(session_id, id));
            return id;
        }
    }
    // Claude Code rotated its session id: the record still names the previous one.
    auto found = by_parent(*perches, parent);
    if (!found)
        write_cached(std::move(entries), no_perch_entry(session_id, parent, token));
    else if (patch_session_id(*found, session_id))
        write_cached(std::move(entries), perch_entry(session_id, *found));
    return found;
}

bool return_to_session(const std::string& session_id) {
    if (session_id.empty()) return false;
    const auto walked = state::perches::walk();
    if (!walked) return false;
    bool named = false;
    for (const auto& perch : *walked) {
        if (!perch.record || !perch.addressable() || perch.record->zib_id != perch.name ||
            !is_self_state(perch.record->state) || perch.record->session_id != session_id)
            continue;
        named = true;
        if (const auto r = state::perch::return_to_session(perch.folder, session_id); !r)
            fmt::print(stderr, "[zib] perch {}: {}\n", perch.name, r.error());
    }
    return named;
}

std::expected<void, std::string> patch_session_id(std::string_view perch_id,
                                                  std::string_view session_id) {
    if (auto valid = base::id_validate::validate_agent_id(perch_id); !valid)
        return std::unexpected(valid.error().message());
    const fs::path folder = state::perch::files(perch_id).folder;
    const auto written =
        state::perch::edit_record(folder, [&](state::perch_record::InfoJson& record) {
            record.session_id = std::string(session_id);
            return true;
        });
    if (!written)
        return std::unexpected(
            fmt::format("{}: {}", state::perch::Files{folder}.info().string(), written.error()));
    return {};
}

}  // namespace state::session_lookup
