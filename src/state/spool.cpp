#include "state/spool.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <system_error>
#include <tuple>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/path_text.hpp"
#include "platform/file_io.hpp"
#include "base/time.hpp"
#include "platform/process_identity.hpp"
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
constexpr auto kInsertLockWait = std::chrono::seconds(5);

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
// A row's lifetime is judged only when both its numbers are whole numbers, as zib writes them:
// another program's row with a text there is kept (and counted) rather than taken for expired.
constexpr const char* kPurge =
    "DELETE FROM messages WHERE typeof(ttl_seconds) = 'integer' AND "
    "typeof(created_at) = 'integer' AND ttl_seconds > 0 AND created_at + ttl_seconds < ?1";
constexpr const char* kSelectWaiting =
    "SELECT id, from_id, body, created_at, deferred FROM messages WHERE delivered = 0 "
    "ORDER BY id ASC";
// Rows a reader may hand out: waiting ones, and those it claimed itself (?1, its claim).
constexpr const char* kSelectTakeable =
    "SELECT id, from_id, body, created_at, deferred FROM messages "
    "WHERE delivered = 0 OR delivered = ?1 ORDER BY id ASC";
constexpr const char* kSelectTakeableNonDeferred =
    "SELECT id, from_id, body, created_at, deferred FROM messages "
    "WHERE (delivered = 0 OR delivered = ?1) AND deferred = 0 ORDER BY id ASC";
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
constexpr const char* kClaimers = "SELECT DISTINCT delivered FROM messages WHERE delivered < 0";
constexpr const char* kReleaseClaimer = "UPDATE messages SET delivered = 0 WHERE delivered = ?1";
constexpr const char* kClaimerStart = "SELECT start FROM claimers WHERE pid = ?1";
constexpr const char* kForgetClaimer = "DELETE FROM claimers WHERE pid = ?1";
// Readers that hold no claim any more are forgotten.
constexpr const char* kForgetIdleClaimers =
    "DELETE FROM claimers WHERE pid NOT IN (SELECT -delivered FROM messages WHERE delivered < 0)";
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
constexpr const char* kReleaseAll = "UPDATE messages SET delivered = 0 WHERE delivered = ?1";
constexpr const char* kConfirm =
    "UPDATE messages SET delivered = 1 WHERE id = ?1 AND delivered = ?2";
constexpr const char* kRelease =
    "UPDATE messages SET delivered = 0 WHERE id = ?1 AND delivered = ?2";
// Every row the purge would keep.
constexpr const char* kCount =
    "SELECT COUNT(*) FROM messages WHERE delivered <= 0 AND NOT ("
    "typeof(ttl_seconds) = 'integer' AND typeof(created_at) = 'integer' AND "
    "ttl_seconds > 0 AND created_at + ttl_seconds < ?1)";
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
constexpr const char* kCountNonDeferred =
    "SELECT COUNT(*) FROM messages WHERE delivered <= 0 AND deferred = 0 AND NOT ("
    "typeof(ttl_seconds) = 'integer' AND typeof(created_at) = 'integer' AND "
    "ttl_seconds > 0 AND created_at + ttl_seconds < ?1)";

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

// A lock that outlasted the wait, said as such.
DbError held_by_another(std::string_view id, DbError e) {
    if (!state::db::is_busy(e)) return e;
    e.message = fmt::format(
        "the spool of {} stayed locked by another process for {} s (a process of the perch "
        "stopped or stuck while it held it): {}",
        id, std::chrono::duration_cast<std::chrono::seconds>(kInsertLockWait).count(), e.message);
    return e;
}

std::expected<void, DbError> insert_rows(std::string_view id, const std::vector<NewRow>& rows,
                                         const fs::path& base, const char* sql) {
    const auto give_up = Clock::now() + kInsertLockWait;
    auto conn = open_spool_until(id, base, give_up);
    if (!conn) return std::unexpected(held_by_another(id, conn.error()));
    const std::int64_t now = base::time::now_epoch_secs_or_stop();
    // The write lock is taken up front, where the busy time-out applies to it.
    state::db::set_busy_timeout(
        *conn, std::max(std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now()),
                        std::chrono::milliseconds(0)));
    auto tx = state::db::ImmediateTransaction::begin(*conn);
    if (!tx) return std::unexpected(held_by_another(id, tx.error()));
    auto stmt = state::db::Statement::prepare(*conn, sql);
    if (!stmt) return std::unexpected(stmt.error());
    for (const NewRow& row : rows) {
        stmt->reset();
        if (auto r = stmt->bind_text(1, row.from_id); !r) return r;
        if (auto r = stmt->bind_text(2, row.body); !r) return r;
        if (auto r = stmt->bind_int64(3, now); !r) return r;
        if (auto r = stmt->bind_int64(4, 0); !r) return r;
        if (auto r = stmt->run(); !r) return r;
    }
    if (auto r = tx->commit(); !r) return r;
    touch_has_messages(id);
    return {};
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

// Frees the claims of the reader whose claim is `mark` (its negated pid), inside the caller's
// write transaction: the rows its note names (read with start token `start`) are marked
// delivered, the rest wait again, and the reader is forgotten. Returns the note, which the
// caller removes once the transaction is committed.
std::expected<fs::path, DbError> free_claims_of(const Connection& conn, std::int64_t mark,
                                                std::optional<std::int64_t> start) {
    const fs::path note = shown_note_path(conn, -mark);
    const auto shown = read_shown_note(note, start);
    if (!shown.empty()) {
        auto confirm = state::db::Statement::prepare(conn, kConfirm);
        if (!confirm) return std::unexpected(confirm.error());
        for (std::int64_t row_id : shown) {
            confirm->reset();
            if (auto r = confirm->bind_int64(1, row_id); !r) return std::unexpected(r.error());
            if (auto r = confirm->bind_int64(2, mark); !r) return std::unexpected(r.error());
            if (auto r = confirm->run(); !r) return std::unexpected(r.error());
        }
    }
    auto release = state::db::Statement::prepare(conn, kReleaseClaimer);
    if (!release) return std::unexpected(release.error());
    if (auto r = release->bind_int64(1, mark); !r) return std::unexpected(r.error());
    if (auto r = release->run(); !r) return std::unexpected(r.error());
    auto forget = state::db::Statement::prepare(conn, kForgetClaimer);
    if (!forget) return std::unexpected(forget.error());
    if (auto r = forget->bind_int64(1, -mark); !r) return std::unexpected(r.error());
    if (auto r = forget->run(); !r) return std::unexpected(r.error());
    return note;
}

// The start token the claimers table holds for `pid`; nothing when it has none.
std::optional<std::int64_t> claimer_start(const Connection& conn, std::int64_t pid) {
    auto stmt = state::db::Statement::prepare(conn, kClaimerStart);
    if (!stmt || !stmt->bind_int64(1, pid)) return std::nullopt;
    const auto row = stmt->step();
    if (!row || !*row) return std::nullopt;
    return stmt->column_int64(0);
}

// Removes notes whose rows are settled (their transaction is committed).
void remove_notes(const std::vector<fs::path>& notes) {
    for (const fs::path& note : notes) {
        std::error_code ec;
        fs::remove(note, ec);
    }
}

// Gives the claims of readers that have ended back to the waiting state (the rows they noted
// as shown are marked delivered). Runs inside the caller's write transaction; returns the notes
// to remove once it is committed.
std::expected<std::vector<fs::path>, DbError> release_dead_claims(const Connection& conn) {
    std::vector<std::int64_t> dead;
    {
        auto select = state::db::Statement::prepare(conn, kClaimers);
        if (!select) return std::unexpected(select.error());
        while (true) {
            auto more = select->step();
            if (!more) return std::unexpected(more.error());
            if (!*more) break;
            const auto mark = select->column_int64(0);
            if (!mark || *mark == claim_mark()) continue;
            if (!claimer_lives(conn, -*mark)) dead.push_back(*mark);
        }
    }
    std::vector<fs::path> notes;
    for (std::int64_t mark : dead) {
        auto note = free_claims_of(conn, mark, claimer_start(conn, -mark));
        if (!note) return std::unexpected(note.error());
        notes.push_back(std::move(*note));
    }
    if (auto r = state::db::exec(conn, kForgetIdleClaimers); !r) return std::unexpected(r.error());
    return notes;
}

// Notes this process as a claimer, with its start token, inside the caller's transaction.
std::expected<void, DbError> record_claimer(const Connection& conn) {
    const std::uint64_t start = platform::process_identity::own_start_token();
    if (start == 0 || start > static_cast<std::uint64_t>(INT64_MAX)) return {};
    auto stmt = state::db::Statement::prepare(conn, kRecordClaimer);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto r = stmt->bind_int64(1, -claim_mark()); !r) return r;
    if (auto r = stmt->bind_int64(2, static_cast<std::int64_t>(start)); !r) return r;
    return stmt->run();
}

enum class BadRow { Skip, Fail };

// Reads the rows of `which` that this process may hand out (waiting, or claimed by it; oldest
// first, `limit` at most) and sets `delivered` of each to `mark` while that still holds, all
// in one immediate transaction. Returns the rows this call marked. Any failure rolls the whole
// batch back, so nothing is handed out that is not marked.
std::expected<std::vector<SpoolRow>, DbError> mark_waiting(const Connection& conn, Rows which,
                                                           std::optional<std::size_t> limit,
                                                           std::int64_t mark, BadRow bad_row) {
    if (auto r = purge_expired(conn); !r) return std::unexpected(r.error());

    auto tx = state::db::ImmediateTransaction::begin(conn);
    if (!tx) return std::unexpected(tx.error());
    auto settled = release_dead_claims(conn);
    if (!settled) return std::unexpected(settled.error());

    std::vector<SpoolRow> rows;
    {
        auto select = state::db::Statement::prepare(
            conn, which == Rows::All ? kSelectTakeable : kSelectTakeableNonDeferred);
        if (!select) return std::unexpected(select.error());
        if (auto r = select->bind_int64(1, claim_mark()); !r) return std::unexpected(r.error());
        while (!limit || rows.size() < *limit) {
            auto more = select->step();
            if (!more) {
                if (bad_row == BadRow::Fail) return std::unexpected(more.error());
                break;  // rows read so far are handed out; the rest stay waiting
            }
            if (!*more) break;
            auto row_id = select->column_int64(0);
            auto from_id = select->column_text(1);
            auto body = select->column_text(2);
            auto created_at = select->column_int64(3);
            auto deferred = select->column_int64(4);
            if (!row_id || !from_id || !body || !created_at || !deferred) {
                if (bad_row == BadRow::Fail)
                    return std::unexpected(
                        DbError{SQLITE_MISMATCH, "spool row has an unexpected column type"});
                continue;
            }
            rows.push_back(SpoolRow{*row_id, std::move(*from_id), std::move(*body), *created_at,
                                    *deferred != 0});
        }
    }

    if (mark == claim_mark())
        if (auto r = record_claimer(conn); !r) return std::unexpected(r.error());
    auto update = state::db::Statement::prepare(conn, kTake);
    if (!update) return std::unexpected(update.error());
    std::vector<SpoolRow> marked;
    for (SpoolRow& row : rows) {
        update->reset();
        if (auto r = update->bind_int64(1, row.id); !r) return std::unexpected(r.error());
        if (auto r = update->bind_int64(2, mark); !r) return std::unexpected(r.error());
        if (auto r = update->bind_int64(3, claim_mark()); !r) return std::unexpected(r.error());
        if (auto r = update->run(); !r) return std::unexpected(r.error());
        if (state::db::changes(conn) == 1) marked.push_back(std::move(row));
    }
    if (auto r = tx->commit(); !r) return std::unexpected(r.error());
    remove_notes(*settled);
    return marked;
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

std::expected<std::int64_t, DbError> count_with(std::string_view id, const fs::path& base,
                                                const char* sql) {
    auto conn = open_spool(id, base);
    if (!conn) return std::unexpected(conn.error());
    const std::int64_t now = base::time::now_epoch_secs_or_stop();
    auto stmt = state::db::Statement::prepare(*conn, sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto r = stmt->bind_int64(1, now); !r) return std::unexpected(r.error());
    return count_of(*stmt);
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
    for (const char* journal : {"", "-wal", "-shm"}) {
        fs::path file = fresh;
        file += journal;
        fs::remove(file, ec);
    }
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

std::expected<std::int64_t, std::string> rebuild_spool(std::string_view id, const fs::path& base) {
    if (!is_single_folder_name(id)) return std::unexpected(invalid_id_error(id).message);
    const fs::path folder = base / ::base::path_text::from_utf8(id);
    if (state::zibery::is_linked_folder(folder))
        return std::unexpected("perch folder " + ::base::path_text::to_utf8(folder) +
                               " is a symbolic link");
    auto aside = state::db::move_aside(state::zibery::PerchFiles{folder}.spool(), base::time::now_epoch_secs_or_stop());
    if (!aside) return std::unexpected(aside.error());

    // Whatever rows the damaged file still yields, up to the first it cannot read.
    std::vector<std::tuple<std::string, std::string, std::int64_t, std::int64_t, std::int64_t>>
        rows;
    if (auto old = state::db::open(*aside)) {
        auto select = state::db::Statement::prepare(
            *old,
            "SELECT from_id, body, created_at, ttl_seconds, deferred FROM messages "
            "WHERE delivered <= 0 ORDER BY id ASC");
        while (select) {
            auto more = select->step();
            if (!more || !*more) break;
            auto from = select->column_text(0);
            auto body = select->column_text(1);
            if (!from || !body) continue;
            rows.emplace_back(std::move(*from), std::move(*body),
                              select->column_int64(2).value_or(base::time::now_epoch_secs_or_stop()),
                              select->column_int64(3).value_or(0),
                              select->column_int64(4).value_or(0) != 0 ? 1 : 0);
        }
    }

    auto conn = open_spool(id, base);
    if (!conn) return std::unexpected(conn.error().message);
    auto tx = state::db::ImmediateTransaction::begin(*conn);
    if (!tx) return std::unexpected(tx.error().message);
    auto insert = state::db::Statement::prepare(
        *conn,
        "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
        "VALUES (?1, ?2, ?3, ?4, ?5)");
    if (!insert) return std::unexpected(insert.error().message);
    for (const auto& [from, body, created, ttl, deferred] : rows) {
        insert->reset();
        auto r = insert->bind_text(1, from);
        if (r) r = insert->bind_text(2, body);
        if (r) r = insert->bind_int64(3, created);
        if (r) r = insert->bind_int64(4, ttl);
        if (r) r = insert->bind_int64(5, deferred);
        if (r) r = insert->run();
        if (!r) return std::unexpected(r.error().message);
    }
    if (auto r = tx->commit(); !r) return std::unexpected(r.error().message);
    if (!rows.empty()) touch_has_messages(id);
    return static_cast<std::int64_t>(rows.size());
}

std::expected<void, DbError> purge_expired(const Connection& conn) {
    const std::int64_t now = base::time::now_epoch_secs_or_stop();
    auto stmt = state::db::Statement::prepare(conn, kPurge);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto r = stmt->bind_int64(1, now); !r) return r;
    return stmt->run();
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

std::expected<void, DbError> release_all_claims(const Connection& conn) {
    auto tx = state::db::ImmediateTransaction::begin(conn);
    if (!tx) return std::unexpected(tx.error());
    const std::uint64_t start = platform::process_identity::own_start_token();
    auto note = free_claims_of(conn, claim_mark(),
                               start > 0 && start <= static_cast<std::uint64_t>(INT64_MAX)
                                   ? std::optional<std::int64_t>(static_cast<std::int64_t>(start))
                                   : std::nullopt);
    if (!note) return std::unexpected(note.error());
    if (auto r = tx->commit(); !r) return r;
    remove_notes({*note});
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
    if (auto r = purge_expired(*conn); !r) return std::unexpected(r.error());
    {
        // A reader that ended while it held rows gives them back here too, so the hooks see
        // them; a failure only leaves them claimed until the next drain.
        auto tx = state::db::ImmediateTransaction::begin(*conn);
        if (tx) {
            if (auto settled = release_dead_claims(*conn); settled && tx->commit())
                remove_notes(*settled);
        }
    }
    auto stmt = state::db::Statement::prepare(*conn, kSelectWaiting);
    if (!stmt) return std::unexpected(stmt.error());
    std::vector<SpoolRow> rows;
    while (true) {
        auto more = stmt->step();
        if (!more || !*more) break;  // a stepping error ends the list early
        auto row_id = stmt->column_int64(0);
        auto from_id = stmt->column_text(1);
        auto body = stmt->column_text(2);
        auto created_at = stmt->column_int64(3);
        auto deferred = stmt->column_int64(4);
        if (!row_id || !from_id || !body || !created_at || !deferred) continue;
        rows.push_back(
            SpoolRow{*row_id, std::move(*from_id), std::move(*body), *created_at, *deferred != 0});
    }
    return rows;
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
    return count_with(id, base, kCount);
}

std::expected<std::int64_t, DbError> pending_count_non_deferred(std::string_view id,
                                                                const fs::path& base) {
    return count_with(id, base, kCountNonDeferred);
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
