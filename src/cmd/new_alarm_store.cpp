#include "cmd/new_alarm_store.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <system_error>
#include <utility>

#include "base/json.hpp"
#include "base/path_text.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "platform/file_io.hpp"
#include "platform/file_lock.hpp"
#include "platform/local_time.hpp"
#include "platform/trace.hpp"
#include "state/perch.hpp"
#include "state/spool.hpp"
#include "state/zibery.hpp"

namespace cmd::new_alarm {

namespace {

// Local wall-clock text of an instant; the bare number for one the calendar cannot show
// (only a hand-edited file can hold such an epoch).
std::string local_iso(std::int64_t epoch) {
    return platform::local_time::format_local_iso_offset(epoch).value_or(std::to_string(epoch));
}

std::string debug_list(const std::vector<AlarmEntry>& entries) {
    std::string out = "[";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i) out += ", ";
        out +=
            fmt::format("({}, {})", entries[i].epoch, base::utf8::debug_quoted(entries[i].message));
    }
    return out + "]";
}

void trace_line(const std::string& line) {
    if (platform::trace::enabled()) fmt::print(stderr, "{}\n", line);
}

// JSON's own white space only.
bool json_blank(std::string_view s) {
    return s.find_first_not_of(" \t\n\r") == std::string_view::npos;
}

// `entries` without one occurrence of each entry of `taken` (a multiset difference).
std::vector<AlarmEntry> without(std::vector<AlarmEntry> entries, std::vector<AlarmEntry> taken) {
    std::vector<AlarmEntry> out;
    for (AlarmEntry& e : entries) {
        bool matched = false;
        for (auto it = taken.begin(); it != taken.end(); ++it) {
            if (*it == e) {
                taken.erase(it);
                matched = true;
                break;
            }
        }
        if (!matched) out.push_back(std::move(e));
    }
    return out;
}

}  // namespace

std::expected<std::string, std::string> alarms_text(const std::vector<AlarmEntry>& entries) {
    if (entries.empty()) return "[]";
    base::json::Value list = base::json::Value::array();
    for (const AlarmEntry& e : entries) {
        // The writer would replace the bad bytes: better no file than a changed message.
        if (!base::utf8::valid(e.message))
            return std::unexpected(
                std::string("cannot serialise alarms: a message is not valid UTF-8"));
        base::json::Value item = base::json::Value::object();
        item["epoch"] = e.epoch;
        item["message"] = e.message;
        list.push_back(std::move(item));
    }
    return base::json::dump_indented(list);
}

Loaded load_with_mtime(const fs::path& path) {
    Loaded out;
    std::error_code ec;
    if (!fs::exists(path, ec)) return out;
    const auto mtime = fs::last_write_time(path, ec);
    if (!ec) out.mtime = mtime;
    const auto text = read_alarm_file(path);
    if (!text) return out;
    if (auto entries = parse_alarms(*text)) out.entries = std::move(*entries);
    return out;
}

std::expected<std::vector<AlarmEntry>, std::string> load_for_update(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(ec.message());
    if (!fs::exists(status)) return std::vector<AlarmEntry>{};
    const auto text = read_alarm_file(path);
    if (!text) return std::unexpected(text.error());
    if (json_blank(*text)) return std::vector<AlarmEntry>{};
    auto entries = parse_alarms(*text);
    if (!entries) return std::unexpected(std::string("not a JSON array of alarms"));
    return std::move(*entries);
}

std::expected<void, std::string> try_write_back(const fs::path& path,
                                                const std::vector<AlarmEntry>& entries) {
    // Never replace a good file with "[]" because one message will not serialise.
    const auto content = alarms_text(entries);
    if (!content) return std::unexpected(content.error());
    return platform::file_io::atomic_write_string(path, *content, platform::file_io::Durable::Name);
}

std::optional<std::int64_t> next_pulse_epoch(const std::vector<AlarmEntry>& entries) {
    const std::int64_t now = base::time::now_epoch_secs_or_stop();
    std::optional<std::int64_t> next;
    for (const AlarmEntry& e : entries)
        if (e.epoch > now && (!next || e.epoch < *next)) next = e.epoch;
    return next;
}

namespace {

// Spools one alarm's message; the failure when it could not be kept, said on standard error.
std::optional<state::db::DbError> fire_one(const AlarmEntry& entry, std::string_view target) {
    const std::string fired = local_iso(base::time::now_epoch_secs_or_stop());
    const std::string due = local_iso(entry.epoch);
    trace_line(
        fmt::format("[FIRE] epoch={} target={} message={}", entry.epoch, due, entry.message));
    const std::string body =
        fmt::format("TIMED PULSE (target={}; fired={}): {}", due, fired, entry.message);
    const fs::path base = state::zibery::zibery_dir();
    try {
        const auto stored = state::spool::spool_message(target, target, body, base);
        if (!stored) {
            fmt::print(stderr, "[FIRE-ERROR] spool write failed for {}: {}{}\n", target,
                       stored.error().message,
                       state::db::is_damage(stored.error())
                           ? "; `zib doctor --fix` repairs the spool"
                           : "");
            return stored.error();
        }
    } catch (const std::exception&) {
        // A contained abort (a Stop from the clock, say): the line's text is fixed.
        fmt::print(stderr, "[FIRE-PANIC] {}: {}\n", target, "Any { .. }");
        return state::db::DbError{0, "the alarm could not be fired"};
    }
    trace_line(fmt::format("[FIRE] spooled to {}", target));
    return std::nullopt;
}

}  // namespace

bool fire_entry(const AlarmEntry& entry, std::string_view target) {
    return !fire_one(entry, target);
}

FireOutcome fire_expired_inline(const std::vector<AlarmEntry>& entries, std::string_view target) {
    const std::int64_t now = base::time::now_epoch_secs_or_stop();
    FireOutcome out;
    for (const AlarmEntry& e : entries) {
        auto failure = e.epoch > now ? std::nullopt : fire_one(e, target);
        if (e.epoch > now || failure) {
            out.remaining.push_back(e);  // a failed firing stays for the next drain
            if (failure && !out.failure) out.failure = std::move(failure);
        } else {
            ++out.fired;
            out.fired_entries.push_back(e);
        }
    }
    return out;
}

fs::path fired_record_path(std::string_view target) {
    return state::perch::Files{state::zibery::zibery_dir() / base::path_text::from_utf8(target)}
        .fired_alarms();
}

std::optional<state::db::DbError> drain_due_into_cache(std::vector<AlarmEntry>& cache,
                                                       std::string_view target,
                                                       const fs::path& path) {
    trace_line(fmt::format("[DRAIN-DEBUG] called with {} entries", cache.size()));
    if (cache.empty()) {
        trace_line("[DRAIN-DEBUG] cache empty, returning early");
        return std::nullopt;
    }
    const std::int64_t now = base::time::now_epoch_secs_or_stop();
    if (platform::trace::enabled())
        fmt::print(stderr, "[DRAIN-DEBUG] now_secs()={}, entries: {}\n", now, debug_list(cache));

    // The cache only decides whether the file needs a look: this runs on every turn of the
    // poll's loop, and nothing due means nothing to read or write.
    bool any_due = false;
    for (const AlarmEntry& e : cache) any_due = any_due || e.epoch <= now;
    if (!any_due) {
        trace_line(fmt::format("[DRAIN-DEBUG] fired=0, remaining={}", cache.size()));
        return std::nullopt;
    }

    // The file is the truth under the lock: it may hold entries that `new-alarm` added after
    // the cache was loaded, and those must survive the rewrite. Without the lock (its file
    // cannot be made) the drain still fires, as the alarm must not be lost.
    const auto lock = platform::file_lock::FileLock::beside(path);
    if (!lock)
        trace_line(fmt::format("[DRAIN-DEBUG] no lock for {}: {}", path.string(), lock.error()));
    const fs::path record = fired_record_path(target);
    std::error_code ec;
    const bool have_record = fs::exists(record, ec);
    const std::vector<AlarmEntry> fired_before =
        have_record ? load_with_mtime(record).entries : std::vector<AlarmEntry>{};
    FireOutcome outcome =
        fire_expired_inline(without(load_with_mtime(path).entries, fired_before), target);
    trace_line(fmt::format("[DRAIN-DEBUG] fired={}, remaining={}", outcome.fired,
                           outcome.remaining.size()));
    if (outcome.fired > 0 || have_record) {
        if (const auto written = try_write_back(path, outcome.remaining); written) {
            fs::remove(record, ec);
        } else if (outcome.fired > 0) {
            // The file still holds what just fired: remember it where this perch can write,
            // or every later poll would fire it again.
            std::vector<AlarmEntry> fired_now = fired_before;
            fired_now.insert(fired_now.end(), outcome.fired_entries.begin(),
                             outcome.fired_entries.end());
            const auto remembered = try_write_back(record, fired_now);
            fmt::print(
                stderr, "[FIRE-ERROR] cannot rewrite alarm file {}: {}{}\n", path.string(),
                written.error(),
                remembered ? "" : "; the fired alarms may fire again: " + remembered.error());
        }
    }
    // The cache keeps what was meant to be written either way, so this poll does not fire the
    // same entries again on its next turn.
    cache = std::move(outcome.remaining);
    return std::move(outcome.failure);
}

}  // namespace cmd::new_alarm
