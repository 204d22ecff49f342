#include "state/spool.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <limits>
#include <functional>
#include <system_error>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/path_text.hpp"
#include "platform/file_io.hpp"
#include "base/time.hpp"
#include "platform/process_identity.hpp"
#include "platform/test_timing.hpp"
#include "platform/this_process.hpp"
#include "state/db.hpp"
#include "state/zibery.hpp"

namespace state::spool {
namespace {

using Clock = std::chrono::steady_clock;
// How long opening a spool waits for other connections' locks at the most.
constexpr auto kOpenLockWait = std::chrono::seconds(10);
// How long keeping a message waits for them, opening included: a sender facing a spool that
// another process holds (stopped, or stuck) fails in seconds, saying so.
Clock::duration insert_lock_wait() {
    return platform::test_timing::value(platform::test_timing::Knob::SpoolLockWait,
                                        std::chrono::seconds(5));
}

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS messages ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "from_id TEXT NOT NULL, "
    "body TEXT NOT NULL, "
    "created_at INTEGER NOT NULL, "
    "ttl_seconds INTEGER NOT NULL DEFAULT 0, "
    "delivered INTEGER NOT NULL DEFAULT 0, "
    "deferred INTEGER NOT NULL DEFAULT 0)";
constexpr const char* kAddDelivered =
    "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0";
constexpr const char* kAddDeferred =
    "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0";

constexpr const char* kInsertOrdinary =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
    "VALUES (?1, ?2, ?3, ?4, 0)";
constexpr const char* kInsertDeferred =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
    "VALUES (?1, ?2, ?3, ?4, 1)";
// Every read of the table walks it in ascending id from a row id on (?1: the first id to read),
// so that a stretch it cannot read (a damaged page) is stepped over by seeking past it; what a
// reader wants of a row is judged on these columns, and its texts are fetched by id.
// A whole number another program stored as a real counts as that number in `delivered` and
// `deferred`, as the writes' own comparisons (delivered = 0) count it.
constexpr const char* kScan =
    "SELECT id, "
    "CASE WHEN typeof(delivered) = 'real' AND delivered = CAST(delivered AS INTEGER) "
    "THEN CAST(delivered AS INTEGER) ELSE delivered END, "
    "CASE WHEN typeof(deferred) = 'real' AND deferred = CAST(deferred AS INTEGER) "
    "THEN CAST(deferred AS INTEGER) ELSE deferred END, "
    "ttl_seconds, created_at FROM messages WHERE id >= ?1 ORDER BY id";
constexpr const char* kRowById =
    "SELECT from_id, body, created_at, deferred FROM messages WHERE id = ?1";
// A row's lifetime is judged only when both its numbers are whole numbers, as zib writes them:
// another program's row with a text there is kept (and counted) rather than taken for expired.
constexpr const char* kDeleteExpired =
    "DELETE FROM messages WHERE id = ?1 AND typeof(ttl_seconds) = 'integer' AND "
    "typeof(created_at) = 'integer' AND ttl_seconds > 0 AND created_at + ttl_seconds < ?2";
// The first row from an id on (?1): where reading can go on past a stretch it cannot read.
constexpr const char* kFirstFrom = "SELECT id FROM messages WHERE id >= ?1 ORDER BY id LIMIT 1";
// The start token of each process that holds claims, so that a claim is known to be its
// reader's exactly even once the reader's pid is reused.
constexpr const char* kCreateClaimers =
    "CREATE TABLE IF NOT EXISTS claimers (pid INTEGER PRIMARY KEY, start INTEGER NOT NULL)";
constexpr const char* kSchemaIsCurrent =
    "SELECT (SELECT COUNT(*) FROM pragma_table_info('messages') "
    "WHERE name IN ('delivered', 'deferred')) + "
    "(SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'claimers')";
// A claimed row holds the negated pid of its reader in `delivered`: older readers, which take
// only rows whose `delivered` is 0, leave it alone too.
constexpr const char* kClaimerStart = "SELECT start FROM claimers WHERE pid = ?1";
constexpr const char* kClaimerPids = "SELECT pid FROM claimers";
constexpr const char* kForgetClaimer = "DELETE FROM claimers WHERE pid = ?1";
constexpr const char* kRecordClaimer =
    "INSERT OR REPLACE INTO claimers (pid, start) VALUES (?1, ?2)";
// Only a row still waiting is taken: the reader whose update changed it is the one that hands
// it out, so two overlapping readers never hand out one row twice.
constexpr const char* kClaim = "UPDATE messages SET delivered = ?2 WHERE id = ?1 AND delivered = 0";
constexpr const char* kTake =
    "UPDATE messages SET delivered = ?2 WHERE id = ?1 AND (delivered = 0 OR delivered = ?3)";
constexpr const char* kInsertClaimed =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred, delivered) "
    "VALUES (?1, ?2, ?3, 0, 0, ?4)";
constexpr const char* kConfirm =
    "UPDATE messages SET delivered = 1 WHERE id = ?1 AND delivered = ?2";
constexpr const char* kRelease =
    "UPDATE messages SET delivered = 0 WHERE id = ?1 AND delivered = ?2";
// The newest delivered rows kept (?1: how many to step over before the oldest kept one), and
// the older ones (before ?1, ?2 at most).
constexpr const char* kOldestKept =
    "SELECT id FROM messages WHERE delivered = 1 ORDER BY id DESC LIMIT 1 OFFSET ?1";
constexpr const char* kDeliveredBefore =
    "SELECT id FROM messages WHERE id < ?1 AND delivered = 1 ORDER BY id LIMIT ?2";
constexpr const char* kDeleteDelivered = "DELETE FROM messages WHERE id = ?1 AND delivered = 1";
constexpr const char* kDataVersion = "PRAGMA data_version";
// Not delivered, and a value a reader cannot take or count.
constexpr const char* kCountMistyped =
    "SELECT COUNT(*) FROM messages WHERE NOT (typeof(delivered) = 'integer' AND delivered > 0) "
    "AND NOT (typeof(from_id) = 'text' AND typeof(body) = 'text' AND "
    "typeof(created_at) = 'integer' AND typeof(ttl_seconds) = 'integer' AND "
    "typeof(delivered) = 'integer' AND typeof(deferred) = 'integer')";
// A reader's note of rows it showed but could not mark (note_shown): this, then its pid.
constexpr char kShownNote[] = ".shown-";
constexpr std::size_t kMaxNoteBytes = 1 << 20;

// The id names one folder: anything that would lead the path elsewhere is refused before a
// path is built from it.
bool is_single_folder_name(std::string_view id) {
    if (id.empty() || id == "." || id == "..") return false;
    for (char c : id)
        if (c == '/' || c == '\\' || c == '\0') return false;
    return true;
}

DbError invalid_id_error(std::string_view id) {
    return DbError{static_cast<int>(std::errc::invalid_argument),
                   "invalid perch id '" + std::string(id) + "'"};
}

std::int64_t claim_mark() { return -static_cast<std::int64_t>(platform::this_process::pid()); }

std::expected<Connection, DbError> open_spool_until(std::string_view id, const fs::path& base,
                                                    Clock::time_point give_up);

constexpr char kMoved[] = "the spool file was moved or deleted";
DbError moved_error() { return DbError{SQLITE_CANTOPEN, kMoved}; }

// A lock that outlasted the wait, said as such.
DbError held_by_another(std::string_view id, DbError e) {
    if (!state::db::is_busy(e)) return e;
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(insert_lock_wait());
    e.message = fmt::format(
        "the spool of {} stayed locked by another process for {} s (a process of the perch "
        "stopped or stuck while it held it): {}",
        id, waited.count(), e.message);
    return e;
}

// Inserts `rows` on `conn`, whose write lock `tx` holds, and commits.
std::expected<void, DbError> insert_locked(const Connection& conn,
                                           state::db::ImmediateTransaction& tx, std::string_view id,
                                           const std::vector<NewRow>& rows, const char* sql) {
    const std::int64_t now = base::time::now_epoch_secs_or_stop();
    auto stmt = state::db::Statement::prepare(conn, sql);
    if (!stmt) return std::unexpected(stmt.error());
    for (const NewRow& row : rows) {
        stmt->reset();
        if (auto r = stmt->bind_text(1, row.from_id); !r) return r;
        if (auto r = stmt->bind_text(2, row.body); !r) return r;
        if (auto r = stmt->bind_int64(3, now); !r) return r;
        if (auto r = stmt->bind_int64(4, 0); !r) return r;
        if (auto r = stmt->run(); !r) return r;
    }
    if (auto r = tx.commit(); !r) return r;
    touch_has_messages(id);
    return {};
}

std::expected<void, DbError> insert_rows(std::string_view id, const std::vector<NewRow>& rows,
                                         const fs::path& base, const char* sql) {
    const auto give_up = Clock::now() + insert_lock_wait();
    // A spool moved aside or removed (a perch cleaned up) while this connection waited for its
    // lock would keep the rows where no reader looks: they go to the spool at the name instead.
    for (int attempt = 1;; ++attempt) {
        auto conn = open_spool_until(id, base, give_up);
        if (!conn) return std::unexpected(held_by_another(id, conn.error()));
        // The write lock is taken up front, where the busy time-out applies to it.
        state::db::set_busy_timeout(
            *conn,
            std::max(std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now()),
                     std::chrono::milliseconds(0)));
        auto tx = state::db::ImmediateTransaction::begin(*conn);
        if (!tx) return std::unexpected(held_by_another(id, tx.error()));
        if (state::db::file_moved(*conn)) {
            if (attempt < 3) continue;
            return std::unexpected(moved_error());
        }
        return insert_locked(*conn, *tx, id, rows, sql);
    }
}

// Whether the reader `pid` that holds claims still runs: the very process its start token
// names; a claim of an older build, with no token, while `pid` is a running zib process.
bool claimer_lives(const Connection& conn, std::int64_t pid) {
    if (pid <= 0 || pid > 0xFFFFFFFF) return false;
    const auto id = static_cast<std::uint32_t>(pid);
    auto stmt = state::db::Statement::prepare(conn, kClaimerStart);
    if (stmt && stmt->bind_int64(1, pid)) {
        if (auto row = stmt->step(); row && *row) {
            const auto start = stmt->column_int64(0);
            return start && *start > 0 &&
                   platform::process_identity::is_same_process(id,
                                                               static_cast<std::uint64_t>(*start));
        }
    }
    return platform::process_identity::is_zib_process(id, std::nullopt);
}

// A failure that a stretch of the file cannot be read (a damaged page), as opposed to one
// that the file cannot be used now (a lock, no memory).
using state::db::is_damage;

// One row as the walk sees it: its id and the columns a reader judges it by (nothing where a
// value is not an integer).
struct Scanned {
    std::int64_t id = 0;
    std::optional<std::int64_t> delivered, deferred, ttl, created_at;

    bool waiting() const { return delivered && *delivered <= 0; }
    bool expired(std::int64_t now) const {
        return ttl && created_at && *ttl > 0 && *created_at + *ttl < now;
    }
};

// Takes one row of a walk; false ends the walk.
using Visit = std::function<std::expected<bool, DbError>(const Scanned&)>;

enum class Damage { StepOver, Fail };

// What lies from a row id on: a stretch that cannot be read, the first row there is, or
// nothing at all.
struct Probe {
    enum Kind { Damaged, Found, End } kind = End;
    std::int64_t id = 0;
};

std::expected<Probe, DbError> probe_from(const Connection& conn, std::int64_t from) {
    auto stmt = state::db::Statement::prepare(conn, kFirstFrom);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto r = stmt->bind_int64(1, from); !r) return std::unexpected(r.error());
    const auto row = stmt->step();
    if (!row) {
        if (is_damage(row.error())) return Probe{Probe::Damaged};
        return std::unexpected(row.error());
    }
    if (!*row) return Probe{Probe::End};
    const auto id = stmt->column_int64(0);
    if (!id) return Probe{Probe::Damaged};
    return Probe{Probe::Found, *id};
}

// The first readable row past `after`, where reading on from `after` met a stretch it cannot
// read: seeks further and further ahead until a seek lands past the stretch, then back to its
// end. Nothing when no row can be read past it.
std::expected<std::optional<std::int64_t>, DbError> first_readable_after(const Connection& conn,
                                                                        std::int64_t after) {
    constexpr std::int64_t kLast = std::numeric_limits<std::int64_t>::max();
    std::int64_t bad = after;  // seeks up to here land in the stretch
    std::int64_t good = kLast;
    std::optional<Probe> found;
    for (std::int64_t step = 1;; step = step > kLast / 2 ? kLast : step * 2) {
        const std::int64_t at = after > kLast - step ? kLast : after + step;
        auto probe = probe_from(conn, at);
        if (!probe) return std::unexpected(probe.error());
        if (probe->kind != Probe::Damaged) {
            good = at;
            found = *probe;
            break;
        }
        bad = at;
        if (at == kLast) return std::nullopt;
    }
    while (good - bad > 1) {
        const std::int64_t mid = bad + (good - bad) / 2;
        auto probe = probe_from(conn, mid);
        if (!probe) return std::unexpected(probe.error());
        if (probe->kind == Probe::Damaged) {
            bad = mid;
        } else {
            good = mid;
            found = *probe;
        }
    }
    if (found->kind == Probe::End) return std::nullopt;
    return found->id;
}

// Hands every row of the table to `visit` in ascending id, until it says stop. A stretch that
// cannot be read is stepped over (Damage::Fail: ends the walk with its error instead), so that
// one damaged page hides only the rows on it.
std::expected<void, DbError> walk_rows(const Connection& conn, const Visit& visit,
                                       Damage damage = Damage::StepOver) {
    auto stmt = state::db::Statement::prepare(conn, kScan);
    if (!stmt) return std::unexpected(stmt.error());
    // Seeks land on a row id itself: one just below a damaged stretch would start in it.
    std::int64_t from = std::numeric_limits<std::int64_t>::min();
    std::int64_t after = from;  // the last row read
    while (true) {
        stmt->reset();
        if (auto r = stmt->bind_int64(1, from); !r) return r;
        std::optional<DbError> failed;
        while (true) {
            auto more = stmt->step();
            if (!more) {
                failed = more.error();
                break;
            }
            if (!*more) return {};
            const auto id = stmt->column_int64(0);
            if (!id) continue;  // a rowid is always an integer
            after = *id;
            auto go_on = visit(Scanned{*id, stmt->column_int64(1), stmt->column_int64(2),
                                       stmt->column_int64(3), stmt->column_int64(4)});
            if (!go_on) return std::unexpected(go_on.error());
            if (!*go_on) return {};
        }
        if (!is_damage(*failed) || damage == Damage::Fail) return std::unexpected(*failed);
        auto next = first_readable_after(conn, std::max(after, from));
        if (!next) return std::unexpected(next.error());
        if (!*next) return {};
        from = **next;  // past the stretch: the walk moves on
    }
}

// The texts of the row `id`; nothing when they do not read as their types, or the row cannot
// be read (its page damaged) unless `damage` is Fail.
std::expected<std::optional<SpoolRow>, DbError> fetch_row(state::db::Statement& fetch,
                                                          std::int64_t id, Damage damage) {
    fetch.reset();
    if (auto r = fetch.bind_int64(1, id); !r) return std::unexpected(r.error());
    const auto row = fetch.step();
    if (!row) {
        if (is_damage(row.error()) && damage == Damage::StepOver) return std::nullopt;
        return std::unexpected(row.error());
    }
    if (!*row) return std::nullopt;
    auto from_id = fetch.column_text(0);
    auto body = fetch.column_text(1);
    const auto created_at = fetch.column_int64(2);
    const auto deferred = fetch.column_int64(3);
    if (!from_id || !body || !created_at || !deferred) return std::nullopt;
    return SpoolRow{id, std::move(*from_id), std::move(*body), *created_at, *deferred != 0};
}

// The note of the reader `pid` (note_shown) in the perch folder of the spool `conn` has open.
fs::path shown_note_path(const Connection& conn, std::int64_t pid) {
    return state::db::file_path(conn).parent_path() /
           ::base::path_text::from_utf8(std::string(kShownNote) + std::to_string(pid));
}

// The rows the note at `note` names, when it is the note of the process with start token
// `start`; none otherwise.
std::vector<std::int64_t> read_shown_note(const fs::path& note, std::optional<std::int64_t> start) {
    if (!start) return {};
    const auto text = platform::file_io::read_regular_file(note, kMaxNoteBytes,
                                                           platform::file_io::Links::Refuse);
    if (!text) return {};
    const auto doc = base::json::parse(*text);
    if (!doc || !doc->is_object()) return {};
    const auto* noted_start = base::json::member(*doc, "start");
    const auto* rows = base::json::member(*doc, "rows");
    if (!noted_start || !noted_start->is_number_integer() ||
        noted_start->get<std::int64_t>() != *start || !rows || !rows->is_array())
        return {};
    std::vector<std::int64_t> ids;
    for (const auto& row : *rows)
        if (row.is_number_integer()) ids.push_back(row.get<std::int64_t>());
    return ids;
}

// The start token the claimers table holds for `pid`; nothing when it has none.
std::optional<std::int64_t> claimer_start(const Connection& conn, std::int64_t pid) {
    auto stmt = state::db::Statement::prepare(conn, kClaimerStart);
    if (!stmt || !stmt->bind_int64(1, pid)) return std::nullopt;
    const auto row = stmt->step();
    if (!row || !*row) return std::nullopt;
    return stmt->column_int64(0);
}

std::optional<std::int64_t> own_start() {
    const std::uint64_t start = platform::process_identity::own_start_token();
    if (start == 0 || start > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(start);
}

// Notes this process as a claimer, with its start token, inside the caller's transaction.
std::expected<void, DbError> record_claimer(const Connection& conn) {
    const auto start = own_start();
    if (!start) return {};
    auto stmt = state::db::Statement::prepare(conn, kRecordClaimer);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto r = stmt->bind_int64(1, -claim_mark()); !r) return r;
    if (auto r = stmt->bind_int64(2, *start); !r) return r;
    return stmt->run();
}

// Removes notes whose rows are settled (their writes are committed).
void remove_notes(const std::vector<fs::path>& notes) {
    for (const fs::path& note : notes) {
        std::error_code ec;
        fs::remove(note, ec);
    }
}

// Writes by row id, decided on what a walk read. A write transaction must read no damaged page
// (SQLite gives up the whole transaction once it met one), so the table is read first, outside
// it, and each write names its row and says again what it expects of it.
class Writes {
  public:
    // Runs `sql` with `params` (bound as ?1, ?2, ...); returns its index, for changed().
    std::size_t add(const char* sql, std::vector<std::int64_t> params) {
        ops_.push_back({sql, std::move(params)});
        return ops_.size() - 1;
    }
    bool empty() const { return ops_.empty(); }
    // Whether the write `index` changed a row.
    bool changed(std::size_t index) const { return index < changed_.size() && changed_[index]; }
    // The failure that left the write `index` undone, if one did.
    const std::optional<DbError>& failure(std::size_t index) const { return failed_.at(index); }

    // All in one immediate transaction. Should a write there meet a damaged page, each write is
    // done on its own instead, and those that meet one are left undone; a failure of another
    // kind then ends them there, the ones done staying done. Each write left undone keeps the
    // failure that did it (failure()).
    std::expected<void, DbError> run(const Connection& conn) {
        changed_.assign(ops_.size(), false);
        failed_.assign(ops_.size(), std::nullopt);
        if (ops_.empty()) return {};
        {
            auto together = run_in_one(conn);
            if (together) return {};
            if (!is_damage(together.error())) return together;
        }
        changed_.assign(ops_.size(), false);
        std::map<const char*, state::db::Statement> prepared;
        for (std::size_t i = 0; i < ops_.size(); ++i) {
            auto done = run_one(conn, prepared, i);
            if (done) continue;
            const bool damage = is_damage(done.error());
            for (std::size_t k = i; k < (damage ? i + 1 : ops_.size()); ++k)
                failed_[k] = done.error();
            if (!damage) return {};
        }
        return {};
    }

  private:
    struct Op {
        const char* sql;
        std::vector<std::int64_t> params;
    };

    std::expected<void, DbError> run_one(const Connection& conn,
                                         std::map<const char*, state::db::Statement>& prepared,
                                         std::size_t i) {
        const Op& op = ops_[i];
        auto it = prepared.find(op.sql);
        if (it == prepared.end()) {
            auto stmt = state::db::Statement::prepare(conn, op.sql);
            if (!stmt) return std::unexpected(stmt.error());
            it = prepared.emplace(op.sql, std::move(*stmt)).first;
        }
        it->second.reset();
        for (std::size_t k = 0; k < op.params.size(); ++k)
            if (auto r = it->second.bind_int64(static_cast<int>(k + 1), op.params[k]); !r)
                return r;
        if (auto r = it->second.run(); !r) return r;
        changed_[i] = state::db::changes(conn) > 0;
        return {};
    }

    std::expected<void, DbError> run_in_one(const Connection& conn) {
        auto tx = state::db::ImmediateTransaction::begin(conn);
        if (!tx) return std::unexpected(tx.error());
        std::map<const char*, state::db::Statement> prepared;
        for (std::size_t i = 0; i < ops_.size(); ++i)
            if (auto r = run_one(conn, prepared, i); !r) return r;
        prepared.clear();
        return tx->commit();
    }

    std::vector<Op> ops_;
    std::vector<bool> changed_;
    std::vector<std::optional<DbError>> failed_;
};

// What one walk of the table tells a reader: the rows it may want (oldest first), the claims of
// readers that have ended, and the expired rows. Reading it holds no lock.
struct Survey {
    std::vector<std::int64_t> expired;
    // Claims of ended readers: the claim, the rows it holds, the rows it noted as shown, the
    // note.
    struct Dead {
        std::int64_t mark = 0;
        std::vector<std::int64_t> rows, shown;
        fs::path note;
    };
    std::vector<Dead> dead;
    std::vector<std::int64_t> idle_claimers;  // readers that hold no claim
    std::vector<std::int64_t> own;            // rows this process holds claimed
    std::vector<std::int64_t> wanted;         // rows `wanted` names, once the dead are freed
};

std::expected<Survey, DbError> survey(const Connection& conn, Rows which,
                                      std::optional<std::size_t> limit) {
    const std::int64_t now = base::time::now_epoch_secs_or_stop();
    std::map<std::int64_t, std::vector<std::int64_t>> claims;
    std::vector<Scanned> rows;
    Survey found;
    auto walked = walk_rows(conn, [&](const Scanned& row) -> std::expected<bool, DbError> {
        if (row.expired(now)) {
            found.expired.push_back(row.id);
            return true;
        }
        if (row.delivered && *row.delivered < 0) claims[*row.delivered].push_back(row.id);
        if (row.waiting() && (which == Rows::All || (row.deferred && *row.deferred == 0)))
            rows.push_back(row);
        return true;
    });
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
            found.wanted.push_back(row.id);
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

enum class BadRow { Skip, Fail };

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
    auto fetch = state::db::Statement::prepare(conn, kRowById);
    if (!fetch) return std::unexpected(fetch.error());
    const Damage damage = bad_row == BadRow::Fail ? Damage::Fail : Damage::StepOver;
    auto walked = walk_rows(
        conn,
        [&](const Scanned& scanned) -> std::expected<bool, DbError> {
            if (!wanted(scanned)) return true;
            auto row = fetch_row(*fetch, scanned.id, damage);
            if (!row) return std::unexpected(row.error());
            if (!*row) {
                if (bad_row == BadRow::Fail)
                    return std::unexpected(
                        DbError{SQLITE_MISMATCH, "spool row has an unexpected column type"});
                return true;
            }
            rows.push_back(std::move(**row));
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
    auto found = survey(conn, which, std::nullopt);
    if (!found) return std::unexpected(found.error());

    // The texts of the rows to take, read before anything is written.
    auto fetch = state::db::Statement::prepare(conn, kRowById);
    if (!fetch) return std::unexpected(fetch.error());
    const Damage damage = bad_row == BadRow::Fail ? Damage::Fail : Damage::StepOver;
    const std::int64_t now = base::time::now_epoch_secs_or_stop();
    // A take that fails on a row still lets the expired rows go, as every read does first.
    const auto failed = [&](DbError e) -> std::expected<std::vector<SpoolRow>, DbError> {
        Writes purge;
        for (std::int64_t id : found->expired) purge.add(kDeleteExpired, {id, now});
        (void)purge.run(conn);
        return std::unexpected(std::move(e));
    };
    std::vector<SpoolRow> rows;
    for (std::int64_t id : found->wanted) {
        if (limit && rows.size() >= *limit) break;
        auto row = fetch_row(*fetch, id, damage);
        if (!row) return failed(row.error());
        if (!*row) {
            if (bad_row == BadRow::Fail)
                return failed(DbError{SQLITE_MISMATCH, "spool row has an unexpected column type"});
            continue;
        }
        rows.push_back(std::move(**row));
    }

    Writes writes;
    add_settling(writes, *found, now);
    if (mark == claim_mark() && !rows.empty())
        if (const auto start = own_start()) writes.add(kRecordClaimer, {-claim_mark(), *start});
    std::vector<std::size_t> takes;
    for (const SpoolRow& row : rows) takes.push_back(writes.add(kTake, {row.id, mark, claim_mark()}));
    if (auto r = writes.run(conn); !r) return std::unexpected(r.error());
    remove_notes(notes_of(*found));

    std::vector<SpoolRow> taken;
    std::optional<DbError> untaken;  // why a row that waits could not be taken
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (writes.changed(takes[i]))
            taken.push_back(std::move(rows[i]));
        else if (!untaken)
            untaken = writes.failure(takes[i]);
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

std::vector<std::string> render_all(const std::vector<SpoolRow>& rows) {
    std::vector<std::string> texts;
    texts.reserve(rows.size());
    for (const SpoolRow& row : rows) texts.push_back(render_row(row.from_id, row.body));
    return texts;
}

std::expected<std::optional<std::string>, DbError> drain_first(std::string_view id,
                                                               const fs::path& base, Rows which) {
    auto rows = mark_waiting(id, base, which, 1, 1, BadRow::Fail);
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return std::optional<std::string>();
    return std::optional<std::string>(render_row(rows->front().from_id, rows->front().body));
}

// Runs `sql` (?1 = row id, ?2 = this process's claim) once per row in one transaction.
std::expected<void, DbError> update_claimed_on(const Connection& conn,
                                               const std::vector<std::int64_t>& row_ids,
                                               const char* sql) {
    if (row_ids.empty()) return {};
    auto tx = state::db::ImmediateTransaction::begin(conn);
    if (!tx) return std::unexpected(tx.error());
    auto stmt = state::db::Statement::prepare(conn, sql);
    if (!stmt) return std::unexpected(stmt.error());
    for (std::int64_t row_id : row_ids) {
        stmt->reset();
        if (auto r = stmt->bind_int64(1, row_id); !r) return r;
        if (auto r = stmt->bind_int64(2, claim_mark()); !r) return r;
        if (auto r = stmt->run(); !r) return r;
    }
    return tx->commit();
}

std::expected<void, DbError> update_claimed(std::string_view id,
                                            const std::vector<std::int64_t>& row_ids,
                                            const fs::path& base, const char* sql) {
    if (row_ids.empty()) return {};
    auto conn = open_spool(id, base);
    if (!conn) return std::unexpected(conn.error());
    return update_claimed_on(*conn, row_ids, sql);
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

// An error when the schema cannot be read: a spool busy for a moment is opened again shortly
// (open_prepared), instead of waiting out the write lock another connection holds.
std::expected<bool, DbError> schema_is_current(const Connection& conn) {
    auto stmt = state::db::Statement::prepare(conn, kSchemaIsCurrent);
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    return *row && stmt->column_int64(0) == 3;
}

}  // namespace

std::string render_row(std::string_view from_id, std::string_view body) {
    if (from_id.empty()) return std::string(body);
    std::string text = "__REPLY_TO__:";
    text.append(from_id);
    text += '\n';
    text.append(body);
    return text;
}

void touch_has_messages(std::string_view id) {
    if (!is_single_folder_name(id)) return;
    const auto marker =
        base::contain_stop([&] { return state::zibery::perch_files(id).has_messages(); });
    // The row is already committed; a marker that cannot be placed must not fail the insert.
    if (!marker) return;
    // Never through a link: any sender can have this marker written.
    (void)platform::file_io::empty_file(*marker);
}

namespace {

// Makes a spool's schema current (made or migrated under the write lock: racing first users
// of a new spool wait for each other instead of failing on a schema that changed under them).
std::expected<void, DbError> make_schema_current(const Connection& conn) {
    const auto current = schema_is_current(conn);
    if (!current) return std::unexpected(current.error());
    if (*current) return {};
    auto tx = state::db::ImmediateTransaction::begin(conn);
    if (!tx) return std::unexpected(tx.error());
    if (auto r = state::db::exec(conn, kCreateTable); !r) return r;
    // Spools made before these columns existed gain them; on a newer spool both fail.
    (void)state::db::exec(conn, kAddDelivered);
    (void)state::db::exec(conn, kAddDeferred);
    if (auto r = state::db::exec(conn, kCreateClaimers); !r) return r;
    return tx->commit();
}

// Makes a missing spool whole under a name of this process's own, then gives it its name
// where none is yet: a maker stopped half-way (a SIGSTOP, a slow disk) holds no lock anybody
// else waits for. Where the file system has no hard links, the spool is made in place.
void make_spool_aside(const fs::path& spool, Clock::time_point give_up) {
    static std::atomic<unsigned> made{0};
    fs::path fresh = spool.parent_path() /
                     ::base::path_text::from_utf8(
                         fmt::format(".spool.db.new-{}-{}", platform::this_process::pid(), made++));
    std::error_code ec;
    {
        auto conn = state::db::open_prepared(fresh, make_schema_current, give_up);
        if (!conn) {
            fs::remove(fresh, ec);
            return;
        }
    }  // closed: its journal is folded in, so the one file is the whole spool
    fs::create_hard_link(fresh, spool, ec);  // never over a spool another maker placed first
    fs::remove(fresh, ec);
    for (const fs::path& journal : state::db::journal_files(fresh)) fs::remove(journal, ec);
}

std::expected<Connection, DbError> open_spool_until(std::string_view id, const fs::path& base,
                                                    Clock::time_point give_up) {
    if (!is_single_folder_name(id)) return std::unexpected(invalid_id_error(id));
    const fs::path folder = base / ::base::path_text::from_utf8(id);
    // A link would carry the message to whatever folder it names.
    if (state::zibery::is_linked_folder(folder))
        return std::unexpected(DbError{
            static_cast<int>(std::errc::not_a_directory),
            "perch folder " + ::base::path_text::to_utf8(folder) + " is a symbolic link; zib does not follow it"});
    std::error_code ec;
    fs::create_directories(folder, ec);
    // A folder made by another process at the same moment is no failure.
    if (ec && !fs::is_directory(folder)) return std::unexpected(DbError{ec.value(), ec.message()});

    const fs::path spool = state::zibery::PerchFiles{folder}.spool();
    if (!fs::exists(fs::symlink_status(spool, ec))) make_spool_aside(spool, give_up);
    return state::db::open_prepared(spool, make_schema_current, give_up);
}

}  // namespace

std::expected<Connection, DbError> open_spool(std::string_view id, const fs::path& base) {
    return open_spool_until(id, base, Clock::now() + kOpenLockWait);
}

namespace {

constexpr const char* kCarriedById = "SELECT from_id, body FROM messages WHERE id = ?1";
constexpr const char* kLastId = "SELECT seq FROM sqlite_sequence WHERE name = 'messages'";
constexpr const char* kMaxId = "SELECT max(id) FROM messages";
constexpr const char* kAllClaimers = "SELECT pid, start FROM claimers";
constexpr const char* kInsertCarried =
    "INSERT INTO messages (id, from_id, body, created_at, ttl_seconds, delivered, deferred) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
constexpr const char* kForgetLastId = "DELETE FROM sqlite_sequence WHERE name = 'messages'";
constexpr const char* kSetLastId = "INSERT INTO sqlite_sequence (name, seq) VALUES ('messages', ?1)";

// What a damaged spool still yields: every row that waits (claims kept, so that a running
// reader goes on with the rows it holds), its readers, and the last row id it gave out, so that
// no id is given twice.
struct Carried {
    struct Row {
        std::int64_t id = 0;
        std::string from_id, body;
        std::int64_t created_at = 0, ttl = 0, delivered = 0, deferred = 0;
    };
    std::vector<Row> rows;
    std::vector<std::pair<std::int64_t, std::int64_t>> claimers;
    std::int64_t last_id = 0;
};

// One integer a statement gives, when it can be read.
std::optional<std::int64_t> single_int(const Connection& conn, const char* sql) {
    auto stmt = state::db::Statement::prepare(conn, sql);
    if (!stmt) return std::nullopt;
    const auto row = stmt->step();
    if (!row || !*row) return std::nullopt;
    return stmt->column_int64(0);
}

Carried collect_carried(const Connection& damaged) {
    Carried carried;
    const std::int64_t now = base::time::now_epoch_secs_or_stop();
    auto fetch = state::db::Statement::prepare(damaged, kCarriedById);
    if (fetch) {
        (void)walk_rows(damaged, [&](const Scanned& scanned) -> std::expected<bool, DbError> {
            carried.last_id = std::max(carried.last_id, scanned.id);
            if (!scanned.waiting()) return true;
            fetch->reset();
            if (!fetch->bind_int64(1, scanned.id)) return true;
            const auto row = fetch->step();
            if (!row || !*row) return true;  // its page cannot be read: it is lost
            auto from_id = fetch->column_text(0);
            auto body = fetch->column_text(1);
            if (from_id && body)
                carried.rows.push_back({scanned.id, std::move(*from_id), std::move(*body),
                                        scanned.created_at.value_or(now), scanned.ttl.value_or(0),
                                        *scanned.delivered,
                                        scanned.deferred.value_or(0) != 0 ? 1 : 0});
            return true;
        });
    }
    if (auto stmt = state::db::Statement::prepare(damaged, kAllClaimers)) {
        while (true) {
            const auto more = stmt->step();
            if (!more || !*more) break;
            const auto pid = stmt->column_int64(0);
            const auto start = stmt->column_int64(1);
            if (pid && start) carried.claimers.emplace_back(*pid, *start);
        }
    }
    for (const char* sql : {kLastId, kMaxId})
        carried.last_id = std::max(carried.last_id, single_int(damaged, sql).value_or(0));
    return carried;
}

// Puts the carried rows into the sound spool `conn`, under their own ids (a row a sender has
// put into a fresh spool meanwhile keeps its id; a carried row meeting it gets a new one).
std::expected<void, DbError> put_carried(const Connection& conn, const Carried& carried) {
    auto tx = state::db::ImmediateTransaction::begin(conn);
    if (!tx) return std::unexpected(tx.error());
    auto insert = state::db::Statement::prepare(conn, kInsertCarried);
    if (!insert) return std::unexpected(insert.error());
    for (const Carried::Row& row : carried.rows) {
        for (const bool own_id : {true, false}) {
            insert->reset();
            auto r = own_id ? insert->bind_int64(1, row.id) : insert->bind_null(1);
            if (r) r = insert->bind_text(2, row.from_id);
            if (r) r = insert->bind_text(3, row.body);
            if (r) r = insert->bind_int64(4, row.created_at);
            if (r) r = insert->bind_int64(5, row.ttl);
            if (r) r = insert->bind_int64(6, row.delivered);
            if (r) r = insert->bind_int64(7, row.deferred);
            if (r) r = insert->run();
            if (r) break;
            if (!own_id || (r.error().code & 0xff) != SQLITE_CONSTRAINT)
                return std::unexpected(r.error());
        }
    }
    auto claimer = state::db::Statement::prepare(conn, kRecordClaimer);
    if (!claimer) return std::unexpected(claimer.error());
    for (const auto& [pid, start] : carried.claimers) {
        claimer->reset();
        if (auto r = claimer->bind_int64(1, pid); !r) return r;
        if (auto r = claimer->bind_int64(2, start); !r) return r;
        if (auto r = claimer->run(); !r) return r;
    }
    const std::int64_t last_id =
        std::max(carried.last_id, single_int(conn, kLastId).value_or(0));
    if (auto r = state::db::exec(conn, kForgetLastId); !r) return r;
    auto set_last = state::db::Statement::prepare(conn, kSetLastId);
    if (!set_last) return std::unexpected(set_last.error());
    if (auto r = set_last->bind_int64(1, last_id); !r) return r;
    if (auto r = set_last->run(); !r) return r;
    return tx->commit();
}

// Rebuilds the spool in its own file: a copy of the damaged file is kept aside, then the file's
// content is replaced by a sound spool holding what it yields. Connections open on it (a running
// poll's, its listener's) go on with the fresh content, and nothing is committed to the file
// between reading it and replacing it. The number of rows carried.
std::expected<std::int64_t, DbError> rebuild_in_place(const fs::path& spool, std::int64_t stamp) {
    auto dest = state::db::open(spool);
    if (!dest) return std::unexpected(dest.error());
    std::int64_t count = 0;
    auto replaced = state::db::replace_content(
        *dest, make_schema_current, [&](const Connection& fresh) -> std::expected<void, DbError> {
            auto reader = state::db::open(spool);
            if (!reader) return std::unexpected(reader.error());
            const fs::path aside = state::db::aside_name(spool, stamp);
            if (auto copied = state::db::copy_to(*reader, aside); !copied) {
                std::error_code ec;
                fs::remove(aside, ec);
                return copied;
            }
            const Carried carried = collect_carried(*reader);
            count = static_cast<std::int64_t>(carried.rows.size());
            return put_carried(fresh, carried);
        });
    if (!replaced) return std::unexpected(replaced.error());
    return count;
}

// Moves the damaged file aside and makes a fresh spool with what it yields: for a file that
// cannot be written as a database at all.
std::expected<std::int64_t, std::string> rebuild_beside(std::string_view id, const fs::path& base,
                                                        const fs::path& spool,
                                                        std::int64_t stamp) {
    auto aside = state::db::move_aside(spool, stamp);
    if (!aside) return std::unexpected(aside.error());
    Carried carried;
    if (auto old = state::db::open(*aside)) carried = collect_carried(*old);
    auto conn = open_spool(id, base);
    if (!conn) return std::unexpected(conn.error().message);
    if (auto r = put_carried(*conn, carried); !r) return std::unexpected(r.error().message);
    return static_cast<std::int64_t>(carried.rows.size());
}

}  // namespace

std::expected<std::int64_t, std::string> rebuild_spool(std::string_view id, const fs::path& base) {
    if (!is_single_folder_name(id)) return std::unexpected(invalid_id_error(id).message);
    const fs::path folder = base / ::base::path_text::from_utf8(id);
    if (state::zibery::is_linked_folder(folder))
        return std::unexpected("perch folder " + ::base::path_text::to_utf8(folder) +
                               " is a symbolic link");
    const fs::path spool = state::zibery::PerchFiles{folder}.spool();
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(spool, ec)))
        return std::unexpected(::base::path_text::to_utf8(spool) + " is a symbolic link");
    const std::int64_t stamp = base::time::now_epoch_secs_or_stop();
    auto carried = rebuild_in_place(spool, stamp);
    if (!carried) {
        // Held by another process: moving it aside now could leave that process writing to the
        // copy. The next repair tries again.
        if (state::db::is_busy(carried.error()))
            return std::unexpected("the spool is locked by another process: " +
                                   carried.error().message);
        auto beside = rebuild_beside(id, base, spool, stamp);
        if (!beside) return beside;
        carried = *beside;
    }
    if (*carried > 0) touch_has_messages(id);
    return *carried;
}

std::expected<void, DbError> purge_expired(const Connection& conn) {
    auto found = survey(conn, Rows::All, 0);
    if (!found) return std::unexpected(found.error());
    Writes writes;
    const std::int64_t now = base::time::now_epoch_secs_or_stop();
    for (std::int64_t id : found->expired) writes.add(kDeleteExpired, {id, now});
    return writes.run(conn);
}

std::expected<void, DbError> spool_message(std::string_view id, std::string_view from,
                                           std::string_view body, const fs::path& base) {
    return insert_rows(id, {NewRow{std::string(from), std::string(body)}}, base, kInsertOrdinary);
}

std::expected<void, DbError> spool_message_deferred(std::string_view id, std::string_view from,
                                                    std::string_view body, const fs::path& base) {
    return insert_rows(id, {NewRow{std::string(from), std::string(body)}}, base, kInsertDeferred);
}

std::expected<void, DbError> spool_messages(std::string_view id, const std::vector<NewRow>& rows,
                                            const fs::path& base) {
    if (rows.empty()) return {};
    return insert_rows(id, rows, base, kInsertOrdinary);
}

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

std::expected<std::int64_t, DbError> data_version(const Connection& conn) {
    auto stmt = state::db::Statement::prepare(conn, kDataVersion);
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    const auto version = *row ? stmt->column_int64(0) : std::nullopt;
    if (!version) return std::unexpected(DbError{SQLITE_MISMATCH, "no data version"});
    return *version;
}

std::expected<const Connection*, DbError> HeldSpool::connection() {
    // A spool moved aside (a repair of an older build) or deleted under a long-lived reader:
    // the reader goes on with the one at the name.
    if (conn_ && state::db::file_moved(*conn_)) close();
    if (!conn_) {
        auto conn = open_spool(id_, base_);
        if (!conn) return std::unexpected(conn.error());
        conn_.emplace(std::move(*conn));
        seen_.reset();
    }
    return &*conn_;
}

bool HeldSpool::unchanged() {
    current_.reset();
    if (!conn_) return false;
    if (!version_) {
        auto stmt = state::db::Statement::prepare(*conn_, kDataVersion);
        if (!stmt) return false;
        version_.emplace(std::move(*stmt));
    }
    version_->reset();
    const auto row = version_->step();
    if (row && *row) current_ = version_->column_int64(0);
    version_->reset();
    return current_ && current_ == seen_;
}

void HeldSpool::close() {
    version_.reset();
    conn_.reset();
    current_.reset();
    seen_.reset();
}

std::expected<void, DbError> confirm_delivered(std::string_view id, std::int64_t row_id,
                                               const fs::path& base) {
    return update_claimed(id, {row_id}, base, kConfirm);
}

std::expected<void, DbError> release_claims(std::string_view id,
                                            const std::vector<std::int64_t>& row_ids,
                                            const fs::path& base) {
    auto released = update_claimed(id, row_ids, base, kRelease);
    if (released && !row_ids.empty()) touch_has_messages(id);
    return released;
}

std::expected<std::int64_t, DbError> keep_claimed(const Connection& conn, std::string_view from,
                                                  std::string_view body) {
    const std::int64_t now = base::time::now_epoch_secs_or_stop();
    auto tx = state::db::ImmediateTransaction::begin(conn);
    if (!tx) return std::unexpected(tx.error());
    // Asked under the write lock: a file moved aside meanwhile would keep the row where no
    // reader looks.
    if (state::db::file_moved(conn)) return std::unexpected(moved_error());
    auto stmt = state::db::Statement::prepare(conn, kInsertClaimed);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto r = stmt->bind_text(1, from); !r) return std::unexpected(r.error());
    if (auto r = stmt->bind_text(2, body); !r) return std::unexpected(r.error());
    if (auto r = stmt->bind_int64(3, now); !r) return std::unexpected(r.error());
    if (auto r = stmt->bind_int64(4, claim_mark()); !r) return std::unexpected(r.error());
    if (auto r = stmt->run(); !r) return std::unexpected(r.error());
    const std::int64_t row_id = state::db::last_insert_rowid(conn);
    if (auto r = record_claimer(conn); !r) return std::unexpected(r.error());
    if (auto r = tx->commit(); !r) return std::unexpected(r.error());
    return row_id;
}

std::expected<std::size_t, DbError> remove_delivered(const Connection& conn, std::size_t batch) {
    if (batch == 0) return 0;
    // Read before the write lock is taken, which then covers only the deletes.
    auto oldest_kept = state::db::Statement::prepare(conn, kOldestKept);
    if (!oldest_kept) return std::unexpected(oldest_kept.error());
    if (auto r = oldest_kept->bind_int64(1, static_cast<std::int64_t>(kKeptDelivered) - 1); !r)
        return std::unexpected(r.error());
    const auto kept = oldest_kept->step();
    if (!kept) return std::unexpected(kept.error());
    if (!*kept) return 0;  // no more delivered rows than are kept
    const auto cut = oldest_kept->column_int64(0);
    if (!cut) return 0;
    auto older = state::db::Statement::prepare(conn, kDeliveredBefore);
    if (!older) return std::unexpected(older.error());
    if (auto r = older->bind_int64(1, *cut); !r) return std::unexpected(r.error());
    if (auto r = older->bind_int64(2, static_cast<std::int64_t>(batch)); !r)
        return std::unexpected(r.error());
    Writes writes;
    std::vector<std::size_t> deletes;
    while (true) {
        const auto more = older->step();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        if (const auto id = older->column_int64(0))
            deletes.push_back(writes.add(kDeleteDelivered, {*id}));
    }
    if (auto r = writes.run(conn); !r) return std::unexpected(r.error());
    // Reported as asked for, so that a caller goes on while there may be more.
    return deletes.size() == batch ? batch : static_cast<std::size_t>(std::count_if(
                                                 deletes.begin(), deletes.end(),
                                                 [&](std::size_t i) { return writes.changed(i); }));
}

bool is_moved(const DbError& e) { return e.code == SQLITE_CANTOPEN && e.message == kMoved; }

std::expected<void, DbError> release_all_claims(const Connection& conn) {
    std::vector<std::int64_t> held;
    auto walked = walk_rows(conn, [&](const Scanned& row) -> std::expected<bool, DbError> {
        if (row.delivered == claim_mark()) held.push_back(row.id);
        return true;
    });
    if (!walked) return walked;
    const fs::path note = shown_note_path(conn, -claim_mark());
    Writes writes;
    for (std::int64_t id : read_shown_note(note, own_start()))
        writes.add(kConfirm, {id, claim_mark()});
    for (std::int64_t id : held) writes.add(kRelease, {id, claim_mark()});
    writes.add(kForgetClaimer, {-claim_mark()});
    if (auto r = writes.run(conn); !r) return r;
    remove_notes({note});
    return {};
}

std::expected<void, std::string> note_shown(std::string_view id, const fs::path& base,
                                            const std::vector<std::int64_t>& row_ids) {
    if (!is_single_folder_name(id)) return std::unexpected(invalid_id_error(id).message);
    const fs::path note = base / ::base::path_text::from_utf8(id) /
                          ::base::path_text::from_utf8(std::string(kShownNote) +
                                                       std::to_string(-claim_mark()));
    if (row_ids.empty()) {
        std::error_code ec;
        fs::remove(note, ec);
        if (ec) return std::unexpected(ec.message());
        return {};
    }
    base::json::Value doc;
    doc["start"] = static_cast<std::int64_t>(platform::process_identity::own_start_token());
    doc["rows"] = row_ids;
    return platform::file_io::atomic_write_string(note, base::json::dump(doc));
}

std::expected<void, DbError> confirm_delivered(const Connection& conn, std::int64_t row_id) {
    return update_claimed_on(conn, {row_id}, kConfirm);
}

std::expected<void, DbError> release_claims(const Connection& conn,
                                            const std::vector<std::int64_t>& row_ids) {
    return update_claimed_on(conn, row_ids, kRelease);
}

std::expected<std::vector<SpoolRow>, DbError> take_rows(std::string_view id, const fs::path& base,
                                                        Rows which,
                                                        std::optional<std::size_t> limit) {
    return mark_waiting(id, base, which, limit, 1, BadRow::Skip);
}

std::expected<std::vector<std::string>, DbError> drain_non_deferred(std::string_view id,
                                                                    const fs::path& base) {
    auto rows = take_rows(id, base, Rows::NonDeferred, std::nullopt);
    if (!rows) return std::unexpected(rows.error());
    return render_all(*rows);
}

std::expected<std::vector<std::string>, DbError> drain_all(std::string_view id,
                                                           const fs::path& base) {
    auto rows = take_rows(id, base, Rows::All, std::nullopt);
    if (!rows) return std::unexpected(rows.error());
    return render_all(*rows);
}

std::expected<std::optional<std::string>, DbError> drain_one(std::string_view id,
                                                             const fs::path& base) {
    return drain_first(id, base, Rows::All);
}

std::expected<std::optional<std::string>, DbError> drain_one_non_deferred(std::string_view id,
                                                                          const fs::path& base) {
    return drain_first(id, base, Rows::NonDeferred);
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

namespace {

// Sets `delivered` of each listed row that still waits to `mark`, in one transaction; returns
// the ids it changed.
std::expected<std::vector<std::int64_t>, DbError> mark_ids(std::string_view id,
                                                           const std::vector<std::int64_t>& row_ids,
                                                           const fs::path& base,
                                                           std::int64_t value) {
    if (row_ids.empty()) return std::vector<std::int64_t>{};
    auto conn = open_spool(id, base);
    if (!conn) return std::unexpected(conn.error());
    auto tx = state::db::ImmediateTransaction::begin(*conn);
    if (!tx) return std::unexpected(tx.error());
    if (value == claim_mark())
        if (auto r = record_claimer(*conn); !r) return std::unexpected(r.error());
    auto mark = state::db::Statement::prepare(*conn, kClaim);
    if (!mark) return std::unexpected(mark.error());
    std::vector<std::int64_t> marked;
    for (std::int64_t row_id : row_ids) {
        mark->reset();
        if (auto r = mark->bind_int64(1, row_id); !r) return std::unexpected(r.error());
        if (auto r = mark->bind_int64(2, value); !r) return std::unexpected(r.error());
        if (auto r = mark->run(); !r) return std::unexpected(r.error());
        if (state::db::changes(*conn) == 1) marked.push_back(row_id);
    }
    if (auto r = tx->commit(); !r) return std::unexpected(r.error());
    return marked;
}

}  // namespace

std::expected<std::vector<std::int64_t>, DbError> mark_delivered(
    std::string_view id, const std::vector<std::int64_t>& row_ids, const fs::path& base) {
    return mark_ids(id, row_ids, base, 1);
}

std::expected<std::vector<std::int64_t>, DbError> claim_ids(
    std::string_view id, const std::vector<std::int64_t>& row_ids, const fs::path& base) {
    return mark_ids(id, row_ids, base, claim_mark());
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

std::expected<std::int64_t, DbError> mistyped_rows(const fs::path& spool_file) {
    if (!platform::file_io::entry_exists(spool_file)) return 0;
    auto conn = state::db::open(spool_file);
    if (!conn) return std::unexpected(conn.error());
    auto stmt = state::db::Statement::prepare(*conn, kCountMistyped);
    if (!stmt) return std::unexpected(stmt.error());
    return count_of(*stmt);
}

}  // namespace state::spool
