#include "state/agent_ids.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <system_error>

#include "base/json.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "platform/file_io.hpp"
#include "platform/file_lock.hpp"
#include "platform/local_time.hpp"

namespace state::agent_ids {
namespace {

namespace fs = std::filesystem;

constexpr const char* kEpochIso = "1970-01-01T00:00:00Z";

// A list of ids with their stamps: thousands of agents fit in a small part of this.
constexpr std::size_t kMaxFileBytes = 1 << 20;

// The file's bytes; nothing when there is no file; the reason when one is there but cannot be
// read as the plain file it must be (a link, a FIFO, a device, too large, a read error).
std::expected<std::optional<std::string>, std::string> read_text(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) return std::nullopt;
    auto text =
        platform::file_io::read_regular_file(path, kMaxFileBytes, platform::file_io::Links::Refuse);
    if (!text) return std::unexpected(std::move(text.error()));
    return std::move(*text);
}

}  // namespace

fs::path default_path() { return fs::path(".claude") / "LIVE_AGENT_IDS.json"; }

AgentIds read_from(const fs::path& path) {
    const auto text = read_text(path).value_or(std::nullopt);
    if (!text || !base::utf8::valid(*text)) return AgentIds{};

    const auto parsed = base::json::parse(*text);
    if (!parsed) {
        fmt::print(stderr, "[agent_ids] malformed JSON at {}: {} — treating as empty\n",
                   path.string(), parsed.error());
        return AgentIds{};
    }
    const base::json::Value& doc = *parsed;

    AgentIds out;
    out.version = 1;
    if (!doc.is_object()) return out;

    if (const auto v = doc.find("version"); v != doc.end())
        if (const auto n = base::json::as_u32(*v)) out.version = *n;
    if (const auto v = doc.find("last_used"); v != doc.end() && v->is_string())
        out.last_used = v->get<std::string>();

    const auto ids = doc.find("ids");
    if (ids == doc.end() || !ids->is_array()) return out;
    const std::string backfill = file_mtime_iso(path);
    for (const auto& el : *ids) {
        // An empty id is no id, in either form: the writer leaves it out too.
        if (el.is_string()) {
            if (!el.get_ref<const std::string&>().empty())
                out.ids.push_back({el.get<std::string>(), backfill});
            continue;
        }
        if (!el.is_object()) continue;
        const auto id = el.find("id");
        if (id == el.end() || !id->is_string() || id->get_ref<const std::string&>().empty())
            continue;
        std::string stamp = backfill;
        if (const auto la = el.find("last_active");
            la != el.end() && la->is_string() && !la->get_ref<const std::string&>().empty())
            stamp = la->get<std::string>();
        out.ids.push_back({id->get<std::string>(), std::move(stamp)});
    }
    return out;
}

AgentIds read() { return read_from(default_path()); }

std::expected<void, std::string> write_to(const fs::path& path, const AgentIds& state) {
    const fs::path parent = path.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        std::error_code probe;
        if (ec && !fs::is_directory(parent, probe))
            return std::unexpected(fmt::format("{}: {}", parent.string(), ec.message()));
    }
    base::json::Value doc = base::json::Value::object();
    doc["version"] = 2;
    base::json::Value ids = base::json::Value::array();
    for (const auto& e : state.ids) {
        if (e.id.empty()) continue;
        base::json::Value entry = base::json::Value::object();
        entry["id"] = e.id;
        entry["last_active"] = e.last_active;
        ids.push_back(std::move(entry));
    }
    doc["ids"] = std::move(ids);
    doc["last_used"] = state.last_used;
    return platform::file_io::atomic_write_string(path, base::json::dump_indented(doc),
                                                  platform::file_io::Durable::Name);
}

void bump_at(const fs::path& path, std::string_view id, BumpKind kind) {
    // The lock file lives beside the target, so its folder must exist before the lock.
    if (const fs::path parent = path.parent_path(); !parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
    }
    // Read, change and rewrite under one lock: a stamp from another process must not be undone.
    // Without the lock file the write that follows will most likely fail the same way.
    const auto lock = platform::file_lock::FileLock::beside(path);
    // A file that is there but not readable as a plain file is left alone, never replaced by
    // a list that forgot its entries.
    if (!read_text(path)) return;
    AgentIds state = read_from(path);
    const std::string now = current_iso_utc();
    bool found = false;
    for (auto& e : state.ids) {
        if (e.id == id) {
            e.last_active = now;
            found = true;
            break;
        }
    }
    if (!found) state.ids.push_back({std::string(id), now});
    if (kind == BumpKind::Start || kind == BumpKind::Revive) state.last_used = std::string(id);
    state.version = 2;
    (void)write_to(path, state);
}

void bump(std::string_view id, BumpKind kind) { bump_at(default_path(), id, kind); }

std::string current_iso_utc() {
    return platform::local_time::format_utc_iso(base::time::now_epoch_secs()).value_or(kEpochIso);
}

std::int64_t iso_to_epoch(std::string_view text) {
    return base::time::parse_rfc3339(std::string(text)).value_or(0);
}

std::string file_mtime_iso(const fs::path& path) {
    const auto mtime = platform::file_io::mtime_epoch(path);
    if (!mtime || *mtime < 0) return kEpochIso;
    return platform::local_time::format_utc_iso(*mtime).value_or(kEpochIso);
}

}  // namespace state::agent_ids
