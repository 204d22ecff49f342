/*
 * Keeps each perch's waiting messages as rows of a SQLite table in its own spool.db, opening one
 * connection per call through open_spool, which also creates the folder and table. Inserts add a
 * row with its deferred flag and then drop the .has-messages marker. Drains purge expired rows,
 * then select and mark rows inside one transaction and return them as texts built by render_row.
 * The single-row drains go through drain_first and fail on a malformed row, while the bulk drains
 * skip it. peek_all and the counts read without marking, and mark_delivered marks rows by id.
 */
#include "common/spool.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "common/error.hpp"
#include "common/zibery.hpp"

namespace common::spool {
namespace {

// Delivery only sets `delivered` to 1; in this file only the purge deletes rows. A ttl_seconds of
// 0 means the row never expires.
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

// The two inserts differ only in the literal deferred value; created_at and ttl_seconds come from
// the bindings in insert.
constexpr const char* kInsertOrdinary =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
    "VALUES (?1, ?2, ?3, ?4, 0)";
constexpr const char* kInsertDeferred =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
    "VALUES (?1, ?2, ?3, ?4, 1)";
// A row goes once created_at + ttl_seconds is strictly before now: created_at 100 with ttl 60 is
// kept at now 160 and deleted at now 161.
constexpr const char* kPurge =
    "DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1";
constexpr const char* kSelectNonDeferred =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 AND deferred = 0 ORDER BY id ASC";
constexpr const char* kSelectAll =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id ASC";
// LIMIT 1 lets the single-row drains read and mark only the oldest row, leaving the rest waiting.
constexpr const char* kSelectOne =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id ASC LIMIT 1";
constexpr const char* kSelectOneNonDeferred =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 AND deferred = 0 "
    "ORDER BY id ASC LIMIT 1";
constexpr const char* kPeek =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 ORDER BY id ASC";
// Only a row still waiting is marked: the drain whose update changed it is the one that
// hands it out, so two overlapping drains never hand out one row twice.
constexpr const char* kMark = "UPDATE messages SET delivered = 1 WHERE id = ?1 AND delivered = 0";
// Both counts use the exact negation of the purge condition, so they count the rows a purge at the
// same second would keep: the row above counts at 160, not at 161. Expired rows are ignored here
// but not deleted.
constexpr const char* kCount =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";
constexpr const char* kCountNonDeferred =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND deferred = 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";

// The id names one folder: anything that would lead the path elsewhere is refused before a
// path is built from it.
bool is_single_folder_name(std::string_view id) {
    // Empty, "." and ".." would name the base folder or its parent; a forward or back slash or a
    // NUL would reach past one folder or cut the path short.
    if (id.empty() || id == "." || id == "..") return false;
    for (char c : id)
        if (c == '/' || c == '\\' || c == '\0') return false;
    return true;
}

// The code is the errno-style value of std::errc::invalid_argument, with the refused id quoted in
// the message.
DbError invalid_id_error(std::string_view id) {
    return DbError{static_cast<int>(std::errc::invalid_argument),
                   "invalid perch id '" + std::string(id) + "'"};
}

// `sql` decides the deferred flag. created_at is the current Unix second and ttl_seconds is always
// bound as 0, so rows added here are never purged and always count as unexpired.
std::expected<void, DbError> insert(std::string_view id, std::string_view from,
                                    std::string_view body, const fs::path& base,
                                    const char* sql) {
    auto conn = open_spool(id, base);
    if (!conn) return std::unexpected(conn.error());
    const std::int64_t now = now_epoch();
    auto stmt = db::Statement::prepare(*conn, sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto r = stmt->bind_text(1, from); !r) return r;
    if (auto r = stmt->bind_text(2, body); !r) return r;
    if (auto r = stmt->bind_int64(3, now); !r) return r;
    if (auto r = stmt->bind_int64(4, 0); !r) return r;
    if (auto r = stmt->run(); !r) return r;
    // Runs only after the row is stored; the marker's outcome does not change the result.
    touch_has_messages(id);
    return {};
}

// Rows are copied out of the select so the select statement can end before the marks run.
struct Waiting {
    std::int64_t id;
    std::string from_id;
    std::string body;
};

// Skip leaves a malformed row or a stepping error behind and hands out what was read; Fail turns
// either into an error for the whole call.
enum class BadRow { Skip, Fail };

// Selects waiting rows with `select_sql` and marks them, all inside one immediate transaction.
// Returns the rendered texts of the rows this call marked. A failed mark or commit rolls the
// whole batch back, so nothing is reported delivered that is not.
std::expected<std::vector<std::string>, DbError> drain_with(std::string_view id,
                                                            const fs::path& base,
                                                            const char* select_sql,
                                                            BadRow bad_row) {
    auto conn = open_spool(id, base);
    if (!conn) return std::unexpected(conn.error());
    // Expired rows are deleted in their own statement before the transaction opens, and a failed
    // purge stops the drain.
    if (auto r = purge_expired(*conn); !r) return std::unexpected(r.error());

    auto tx = db::ImmediateTransaction::begin(*conn);
    if (!tx) return std::unexpected(tx.error());

    std::vector<Waiting> rows;
    {
        // The select lives in its own block, so the statement is destroyed before any mark runs on
        // the same connection.
        auto select = db::Statement::prepare(*conn, select_sql);
        if (!select) return std::unexpected(select.error());
        while (true) {
            auto more = select->step();
            if (!more) {
                if (bad_row == BadRow::Fail) return std::unexpected(more.error());
                break;  // rows read so far are handed out; the rest stay waiting
            }
            if (!*more) break;
            auto row_id = select->column_int64(0);
            auto from_id = select->column_text(1);
            auto body = select->column_text(2);
            // When a column cannot be read as its type, Skip leaves the row undelivered, so a
            // later drain meets it again.
            if (!row_id || !from_id || !body) {
                if (bad_row == BadRow::Fail)
                    return std::unexpected(
                        DbError{SQLITE_MISMATCH, "spool row has an unexpected column type"});
                continue;
            }
            rows.push_back(Waiting{*row_id, std::move(*from_id), std::move(*body)});
        }
    }

    auto mark = db::Statement::prepare(*conn, kMark);
    if (!mark) return std::unexpected(mark.error());
    std::vector<std::string> texts;
    for (const Waiting& row : rows) {
        mark->reset();
        if (auto r = mark->bind_int64(1, row.id); !r) return std::unexpected(r.error());
        if (auto r = mark->run(); !r) return std::unexpected(r.error());
        if (db::changes(*conn) != 1) continue;  // someone else handed it out
        texts.push_back(render_row(row.from_id, row.body));
    }
    // Texts are returned only after the commit succeeds; a failed commit returns the error
    // instead.
    if (auto r = tx->commit(); !r) return std::unexpected(r.error());
    return texts;
}

// With a LIMIT 1 select the vector holds at most one text; an empty vector, whether nothing waited
// or another drain marked the row first, becomes an empty optional.
std::expected<std::optional<std::string>, DbError> drain_first(std::string_view id,
                                                               const fs::path& base,
                                                               const char* select_sql) {
    auto texts = drain_with(id, base, select_sql, BadRow::Fail);
    if (!texts) return std::unexpected(texts.error());
    if (texts->empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(texts->front()));
}

// `sql` must take the current time as ?1 and yield one integer row; no row or a non-integer count
// is reported as SQLITE_MISMATCH.
std::expected<std::int64_t, DbError> count_with(std::string_view id, const fs::path& base,
                                                const char* sql) {
    auto conn = open_spool(id, base);
    if (!conn) return std::unexpected(conn.error());
    const std::int64_t now = now_epoch();
    auto stmt = db::Statement::prepare(*conn, sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto r = stmt->bind_int64(1, now); !r) return std::unexpected(r.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(DbError{SQLITE_MISMATCH, "count returned no row"});
    auto n = stmt->column_int64(0);
    if (!n) return std::unexpected(DbError{SQLITE_MISMATCH, "count is not an integer"});
    return *n;
}

}  // namespace

// Example: from "p7" and body "hi" give "__REPLY_TO__:p7\nhi"; an empty from gives just "hi".
std::string render_row(std::string_view from_id, std::string_view body) {
    if (from_id.empty()) return std::string(body);
    std::string text = "__REPLY_TO__:";
    text.append(from_id);
    text += '\n';
    text.append(body);
    return text;
}

std::int64_t now_epoch() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // duration_cast truncates, so 1.9 s since the epoch gives 1.
    if (since.count() < 0) stop("System clock before UNIX epoch");
    return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

void touch_has_messages(std::string_view id) {
    // An id that is not a single folder name is dropped before it reaches perch_dir.
    if (!is_single_folder_name(id)) return;
    fs::path marker;
    try {
        // The marker path comes from zibery::perch_dir, not from the `base` the spool calls
        // receive.
        marker = zibery::perch_dir(id) / ".has-messages";
    } catch (const Stop&) {
        // The row is already committed; a marker that cannot be placed must not fail the insert.
        return;
    }
    // O_CREAT makes the marker when absent and O_TRUNC empties it; nothing is written, so the
    // descriptor is closed at once, and an open failure is ignored.
    const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
}

std::expected<Connection, DbError> open_spool(std::string_view id, const fs::path& base) {
    if (!is_single_folder_name(id)) return std::unexpected(invalid_id_error(id));
    const fs::path folder = base / fs::path(std::string(id));
    std::error_code ec;
    fs::create_directories(folder, ec);
    // A folder made by another process at the same moment is no failure.
    if (ec && !fs::is_directory(folder))
        return std::unexpected(DbError{ec.value(), ec.message()});

    // kCreateTable runs on every open; IF NOT EXISTS makes it a no-op on an existing spool, and
    // its failure fails the open.
    auto conn = db::open(folder / "spool.db");
    if (!conn) return std::unexpected(conn.error());
    if (auto r = db::exec(*conn, kCreateTable); !r) return std::unexpected(r.error());
    // Spools made before these columns existed gain them; on a newer spool both fail.
    (void)db::exec(*conn, kAddDelivered);
    (void)db::exec(*conn, kAddDeferred);
    return conn;
}

std::expected<void, DbError> purge_expired(const Connection& conn) {
    const std::int64_t now = now_epoch();
    auto stmt = db::Statement::prepare(conn, kPurge);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto r = stmt->bind_int64(1, now); !r) return r;
    return stmt->run();
}

std::expected<void, DbError> spool_message(std::string_view id, std::string_view from,
                                           std::string_view body, const fs::path& base) {
    return insert(id, from, body, base, kInsertOrdinary);
}

std::expected<void, DbError> spool_message_deferred(std::string_view id, std::string_view from,
                                                    std::string_view body, const fs::path& base) {
    return insert(id, from, body, base, kInsertDeferred);
}

std::expected<std::vector<std::string>, DbError> drain_non_deferred(std::string_view id,
                                                                    const fs::path& base) {
    return drain_with(id, base, kSelectNonDeferred, BadRow::Skip);
}

std::expected<std::vector<std::string>, DbError> drain_all(std::string_view id,
                                                           const fs::path& base) {
    return drain_with(id, base, kSelectAll, BadRow::Skip);
}

std::expected<std::optional<std::string>, DbError> drain_one(std::string_view id,
                                                             const fs::path& base) {
    return drain_first(id, base, kSelectOne);
}

std::expected<std::optional<std::string>, DbError> drain_one_non_deferred(std::string_view id,
                                                                          const fs::path& base) {
    return drain_first(id, base, kSelectOneNonDeferred);
}

std::expected<std::vector<SpoolRow>, DbError> peek_all(std::string_view id, const fs::path& base) {
    auto conn = open_spool(id, base);
    if (!conn) return std::unexpected(conn.error());
    // Peeking purges too, so expired rows are deleted even though nothing is marked.
    if (auto r = purge_expired(*conn); !r) return std::unexpected(r.error());
    auto stmt = db::Statement::prepare(*conn, kPeek);
    if (!stmt) return std::unexpected(stmt.error());
    std::vector<SpoolRow> rows;
    while (true) {
        auto more = stmt->step();
        if (!more || !*more) break;  // a stepping error ends the list early
        auto row_id = stmt->column_int64(0);
        auto from_id = stmt->column_text(1);
        auto body = stmt->column_text(2);
        auto created_at = stmt->column_int64(3);
        // A row with an unreadable column is left out rather than failing the list.
        if (!row_id || !from_id || !body || !created_at) continue;
        rows.push_back(SpoolRow{*row_id, std::move(*from_id), std::move(*body), *created_at});
    }
    return rows;
}

std::expected<void, DbError> mark_delivered(std::string_view id,
                                            const std::vector<std::int64_t>& row_ids,
                                            const fs::path& base) {
    // Returning early also avoids creating the folder and spool.db.
    if (row_ids.empty()) return {};
    auto conn = open_spool(id, base);
    if (!conn) return std::unexpected(conn.error());
    auto tx = db::ImmediateTransaction::begin(*conn);
    if (!tx) return std::unexpected(tx.error());
    auto mark = db::Statement::prepare(*conn, kMark);
    if (!mark) return std::unexpected(mark.error());
    // An id that is absent or already delivered updates no row and still succeeds; only a
    // statement error fails the batch.
    for (std::int64_t row_id : row_ids) {
        mark->reset();
        if (auto r = mark->bind_int64(1, row_id); !r) return r;
        if (auto r = mark->run(); !r) return r;
    }
    return tx->commit();
}

std::expected<std::int64_t, DbError> pending_count(std::string_view id, const fs::path& base) {
    return count_with(id, base, kCount);
}

std::expected<std::int64_t, DbError> pending_count_non_deferred(std::string_view id,
                                                                const fs::path& base) {
    return count_with(id, base, kCountNonDeferred);
}

}  // namespace common::spool
