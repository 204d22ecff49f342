// The readers: what one walk of the table tells them (survey), the rows they take or claim,
// the drains, and the counts.
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <system_error>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/path_text.hpp"
#include "base/time.hpp"
#include "platform/file_io.hpp"
#include "platform/process_identity.hpp"
#include "platform/this_process.hpp"
#include "state/db.hpp"
#include "state/spool.hpp"
#include "state/spool_inner.hpp"
#include "state/zibery.hpp"

namespace state::spool {

using namespace inner;

namespace {

constexpr const char* kClaimerPids = "SELECT pid FROM claimers";

// Not delivered, and a value a reader cannot take or count: what the walk reads and a shown row
// needs (a whole number stored as a real counts as that number; a lifetime that is no integer
// never runs out).
#define ZIB_WHOLE(column) "(typeof(" column ") = 'integer' OR (" ZIB_SPOOL_WHOLE_REAL(column) "))"
constexpr const char* kCountMistyped =
    "SELECT COUNT(*) FROM messages WHERE NOT (" ZIB_WHOLE("delivered") " AND delivered > 0) "
    "AND NOT (typeof(from_id) = 'text' AND typeof(body) = 'text' AND "
    "typeof(created_at) = 'integer' AND " ZIB_WHOLE("delivered") " AND " ZIB_WHOLE("deferred") ")";
#undef ZIB_WHOLE

}  // namespace

namespace inner {

// Hands every row of the table SQLite can read to `visit` in ascending id, until it says stop.
// A stretch that cannot be read is stepped over (Damage::Fail: ends the walk with its error
// instead), so that one damaged page hides only the rows on it.
std::expected<void, DbError> walk_rows(const Connection& conn, const Visit& visit, Damage damage) {
    auto walked = inner::walk_table(conn, damage);
    if (!walked) return std::unexpected(walked.error());
    for (const Scanned& row : walked->rows) {
        auto go_on = visit(row);
        if (!go_on) return std::unexpected(go_on.error());
        if (!*go_on) return {};
    }
    return {};
}

// The row a reader shows, from what the walk read of it; nothing when its values do not read
// as their types.
std::optional<SpoolRow> shown_row(const Scanned& row) {
    if (!row.from_id || !row.body || !row.created_at || !row.deferred) return std::nullopt;
    return SpoolRow{row.id, *row.from_id, *row.body, *row.created_at, *row.deferred != 0};
}

std::expected<Survey, DbError> survey(const Connection& conn, Rows which,
                                      std::optional<std::size_t> limit, Damage damage) {
    const std::int64_t now = base::time::now_epoch_secs_or_stop();
    std::map<std::int64_t, std::vector<std::int64_t>> claims;
    std::vector<Scanned> rows;
    Survey found;
    auto walked = walk_rows(
        conn,
        [&](const Scanned& row) -> std::expected<bool, DbError> {
            if (row.expired(now)) {
                found.expired.push_back(row.id);
                return true;
            }
            if (row.delivered && *row.delivered < 0) claims[*row.delivered].push_back(row.id);
            if (row.waiting() && (which == Rows::All || (row.deferred && *row.deferred == 0)))
                rows.push_back(row);
            return true;
        },
        damage);
    if (!walked) return std::unexpected(walked.error());
    std::set<std::int64_t> freed;  // claims that are free to take: the dead readers'
    for (auto& [mark, ids] : claims) {
        if (mark == claim_mark()) {
            found.own = ids;
            continue;
        }
        if (claimer_lives(conn, -mark)) continue;
        Survey::Dead dead{mark, ids, {}, shown_note_path(conn, -mark)};
        dead.shown = read_shown_note(dead.note, claimer_start(conn, -mark));
        freed.insert(mark);
        found.dead.push_back(std::move(dead));
    }
    std::set<std::int64_t> shown;
    for (const auto& dead : found.dead) shown.insert(dead.shown.begin(), dead.shown.end());
    for (const Scanned& row : rows) {
        if (limit && found.wanted.size() >= *limit) break;
        const std::int64_t held = *row.delivered;
        if (held == 0 || held == claim_mark() || (freed.contains(held) && !shown.contains(row.id)))
            found.wanted.push_back(row);
    }
    if (auto pids = state::db::Statement::prepare(conn, kClaimerPids)) {
        while (true) {
            const auto more = pids->step();
            if (!more || !*more) break;
            const auto pid = pids->column_int64(0);
            if (pid && (!claims.contains(-*pid) || freed.contains(-*pid)))
                found.idle_claimers.push_back(*pid);
        }
    }
    return found;
}

// The writes that free the claims of ended readers (their noted rows marked delivered, the rest
// waiting again), forget readers that hold none, and delete expired rows.
void add_settling(Writes& writes, const Survey& found, std::int64_t now) {
    for (std::int64_t id : found.expired) writes.add(kDeleteExpired, {id, now});
    for (const auto& dead : found.dead) {
        for (std::int64_t id : dead.shown) writes.add(kConfirm, {id, dead.mark});
        for (std::int64_t id : dead.rows) writes.add(kRelease, {id, dead.mark});
    }
    for (std::int64_t pid : found.idle_claimers) writes.add(kForgetClaimer, {pid});
}

std::vector<fs::path> notes_of(const Survey& found) {
    std::vector<fs::path> notes;
    for (const auto& dead : found.dead) notes.push_back(dead.note);
    return notes;
}

// Frees the claims of ended readers and deletes expired rows, when there is any of that to do.
std::expected<void, DbError> settle(const Connection& conn) {
    auto found = survey(conn, Rows::All, 0);
    if (!found) return std::unexpected(found.error());
    Writes writes;
    add_settling(writes, *found, base::time::now_epoch_secs_or_stop());
    if (writes.empty()) return {};
    if (auto r = writes.run(conn); !r) return r;
    remove_notes(notes_of(*found));
    return {};
}

}  // namespace inner

namespace {

// Which rows a reader reads: unexpired (at `now`) and waiting, or held claimed by itself
// (`claim`; 0 for none); all of them or only the ordinary ones.
struct Wanted {
    Rows which = Rows::All;
    std::int64_t claim = 0;
    std::int64_t now = 0;
    bool operator()(const Scanned& row) const {
        if (!row.delivered || (*row.delivered != 0 && *row.delivered != claim)) return false;
        if (row.expired(now)) return false;
        return which == Rows::All || (row.deferred && *row.deferred == 0);
    }
};

// The rows `wanted` names, oldest first, `limit` at most. A row whose columns do not read as
// their types is skipped, and so is a stretch that cannot be read, unless `bad_row` is Fail.
std::expected<std::vector<SpoolRow>, DbError> read_rows(const Connection& conn, Wanted wanted,
                                                        std::optional<std::size_t> limit,
                                                        BadRow bad_row) {
    std::vector<SpoolRow> rows;
    if (limit && *limit == 0) return rows;
    const Damage damage = bad_row == BadRow::Fail ? Damage::Fail : Damage::StepOver;
    auto walked = walk_rows(
        conn,
        [&](const Scanned& scanned) -> std::expected<bool, DbError> {
            if (!wanted(scanned)) return true;
            auto row = shown_row(scanned);
            if (!row) {
                if (bad_row == BadRow::Fail)
                    return std::unexpected(
                        DbError{SQLITE_MISMATCH, "spool row has an unexpected column type"});
                return true;
            }
            rows.push_back(std::move(*row));
            return !limit || rows.size() < *limit;
        },
        damage);
    if (!walked) return std::unexpected(walked.error());
    return rows;
}

// Hands out the rows of `which` that this process may take (waiting, claimed by it, or held by
// a reader that has ended; oldest first, `limit` at most) by setting `delivered` of each to
// `mark` while that still holds. The table is read first; the writes (the claims of ended
// readers freed, expired rows deleted, the rows taken) then go in one immediate transaction.
// Returns the rows this call took: a row another reader took meanwhile is not among them.
std::expected<std::vector<SpoolRow>, DbError> mark_waiting(const Connection& conn, Rows which,
                                                           std::optional<std::size_t> limit,
                                                           std::int64_t mark, BadRow bad_row) {
    // Every row it may take: one that cannot be read must not hold a place under the limit.
    const Damage damage = bad_row == BadRow::Fail ? Damage::Fail : Damage::StepOver;
    auto found = survey(conn, which, std::nullopt, damage);
    if (!found) return std::unexpected(found.error());

    // The rows to take, as the walk read them, before anything is written.
    const std::int64_t now = base::time::now_epoch_secs_or_stop();
    // A take that fails on a row still lets the expired rows go, as every read does first.
    const auto failed = [&](DbError e) -> std::expected<std::vector<SpoolRow>, DbError> {
        Writes purge;
        for (std::int64_t id : found->expired) purge.add(kDeleteExpired, {id, now});
        (void)purge.run(conn);
        return std::unexpected(std::move(e));
    };
    std::vector<SpoolRow> rows;
    for (const Scanned& scanned : found->wanted) {
        if (limit && rows.size() >= *limit) break;
        auto row = shown_row(scanned);
        if (!row) {
            if (bad_row == BadRow::Fail)
                return failed(DbError{SQLITE_MISMATCH, "spool row has an unexpected column type"});
            continue;
        }
        rows.push_back(std::move(*row));
    }

    Writes writes;
    add_settling(writes, *found, now);
    if (mark == claim_mark() && !rows.empty())
        if (const auto start = own_start()) writes.add(kRecordClaimer, {-claim_mark(), *start});
    std::vector<std::size_t> takes;
    for (const SpoolRow& row : rows)
        takes.push_back(writes.add(kTake, {row.id, mark, claim_mark()}));
    if (auto r = writes.run(conn); !r) return std::unexpected(r.error());
    remove_notes(notes_of(*found));

    std::vector<SpoolRow> taken;
    std::optional<DbError> untaken;       // why a row that waits could not be taken
    std::vector<std::int64_t> unchanged;  // rows left as they were without a failure
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (writes.changed(takes[i]))
            taken.push_back(std::move(rows[i]));
        else if (const auto& why = writes.failure(takes[i]); why && !untaken)
            untaken = why;
        else if (!why)
            unchanged.push_back(rows[i].id);
    }
    // Another reader took most of these. A row that no look-up by id finds, though the walk
    // read it, sits out of id order in a damaged file: no write can reach it until a repair.
    if (!untaken && !unchanged.empty()) {
        const auto lost = inner::unreachable_ids(conn, unchanged);
        if (lost && !lost->empty())
            untaken = DbError{SQLITE_CORRUPT,
                              fmt::format("{} waiting row(s) of the spool (id {} first) cannot be "
                                          "reached by their id: the file is damaged",
                                          lost->size(), lost->front())};
    }
    // Rows that wait but cannot be taken are never passed over in silence; when some could be
    // taken, those go first, and the next call meets the others alone.
    if (taken.empty() && untaken) return std::unexpected(std::move(*untaken));
    return taken;
}

std::expected<std::vector<SpoolRow>, DbError> mark_waiting(std::string_view id,
                                                           const fs::path& base, Rows which,
                                                           std::optional<std::size_t> limit,
                                                           std::int64_t mark, BadRow bad_row) {
    auto conn = open_spool(id, base);
    if (!conn) return std::unexpected(conn.error());
    return mark_waiting(*conn, which, limit, mark, bad_row);
}

// The one number a prepared COUNT gives.
std::expected<std::int64_t, DbError> count_of(state::db::Statement& stmt) {
    auto row = stmt.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(DbError{SQLITE_MISMATCH, "count returned no row"});
    auto n = stmt.column_int64(0);
    if (!n) return std::unexpected(DbError{SQLITE_MISMATCH, "count is not an integer"});
    return *n;
}

std::expected<std::int64_t, DbError> count_waiting(const Connection& conn, Rows which) {
    const std::int64_t now = base::time::now_epoch_secs_or_stop();
    std::int64_t count = 0;
    auto walked = walk_rows(conn, [&](const Scanned& row) -> std::expected<bool, DbError> {
        if (row.waiting() && !row.expired(now) &&
            (which == Rows::All || (row.deferred && *row.deferred == 0)))
            ++count;
        return true;
    });
    if (!walked) return std::unexpected(walked.error());
    return count;
}

}  // namespace

std::expected<std::vector<SpoolRow>, DbError> claim_rows(std::string_view id, const fs::path& base,
                                                         Rows which,
                                                         std::optional<std::size_t> limit) {
    return mark_waiting(id, base, which, limit, claim_mark(), BadRow::Skip);
}

std::expected<std::vector<SpoolRow>, DbError> claim_rows(const Connection& conn, Rows which,
                                                         std::optional<std::size_t> limit) {
    return mark_waiting(conn, which, limit, claim_mark(), BadRow::Skip);
}

std::expected<std::vector<SpoolRow>, DbError> take_rows(const Connection& conn, Rows which,
                                                        std::optional<std::size_t> limit) {
    return mark_waiting(conn, which, limit, 1, BadRow::Skip);
}

std::expected<std::vector<SpoolRow>, DbError> take_rows(std::string_view id, const fs::path& base,
                                                        Rows which,
                                                        std::optional<std::size_t> limit) {
    return mark_waiting(id, base, which, limit, 1, BadRow::Skip);
}

std::expected<std::vector<SpoolRow>, DbError> peek_all(std::string_view id, const fs::path& base) {
    auto conn = open_spool(id, base);
    if (!conn) return std::unexpected(conn.error());
    // A reader that ended while it held rows gives them back here too, so the hooks see them;
    // a failure only leaves them claimed until the next drain (expired rows are not shown).
    (void)settle(*conn);
    return read_rows(*conn, Wanted{Rows::All, 0, base::time::now_epoch_secs_or_stop()},
                     std::nullopt, BadRow::Skip);
}

std::expected<std::int64_t, DbError> pending_count(std::string_view id, const fs::path& base) {
    auto conn = open_spool(id, base);
    if (!conn) return std::unexpected(conn.error());
    return count_waiting(*conn, Rows::All);
}

std::expected<std::int64_t, DbError> pending_count_non_deferred(std::string_view id,
                                                                const fs::path& base) {
    auto conn = open_spool(id, base);
    if (!conn) return std::unexpected(conn.error());
    return count_waiting(*conn, Rows::NonDeferred);
}

std::expected<std::int64_t, DbError> pending_count_in(const fs::path& spool_file) {
    if (!platform::file_io::entry_exists(spool_file)) return 0;
    auto conn = state::db::open(spool_file);
    if (!conn) return std::unexpected(conn.error());
    return count_waiting(*conn, Rows::All);
}

std::expected<std::int64_t, DbError> unreachable_rows(const fs::path& spool_file) {
    if (!platform::file_io::entry_exists(spool_file)) return 0;
    auto conn = state::db::open(spool_file);
    if (!conn) return std::unexpected(conn.error());
    auto walked = inner::walk_table(*conn, Damage::StepOver);
    if (!walked) return std::unexpected(walked.error());
    std::vector<std::int64_t> ids;
    for (const Scanned& row : walked->rows) ids.push_back(row.id);
    auto lost = inner::unreachable_ids(*conn, ids);
    if (!lost) return std::unexpected(lost.error());
    return static_cast<std::int64_t>(lost->size());
}

std::expected<std::int64_t, DbError> mistyped_rows(const fs::path& spool_file) {
    if (!platform::file_io::entry_exists(spool_file)) return 0;
    auto conn = state::db::open(spool_file);
    if (!conn) return std::unexpected(conn.error());
    auto stmt = state::db::Statement::prepare(*conn, kCountMistyped);
    if (!stmt) return std::unexpected(stmt.error());
    return count_of(*stmt);
}

}  // namespace state::spool
