/*
 * Wraps the SQLite C API in owning types: Connection closes its database, Statement finalises,
 * ImmediateTransaction rolls back unless committed, and BackupGuard finishes a backup. open sets
 * WAL and busy time-outs, and open_prepared retries busy opens with jitter until a deadline.
 * replace_content and copy_to move pages through SQLite's backup API. check_file, aside_name and
 * move_aside judge a damaged file and set it aside. A Statement keeps its connection's raw
 * pointer, and an ImmediateTransaction a pointer to its Connection, so the Connection must outlive
 * both.
 */
#include "state/db.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <random>
#include <thread>

#include "base/path_text.hpp"
#include "platform/this_process.hpp"

namespace state::db {

Connection::~Connection() {
    // A moved-from Connection holds null and closes nothing.
    if (db_ != nullptr) sqlite3_close_v2(db_);
}

DbError last_error(sqlite3* db) {
    // sqlite3_open_v2 leaves the handle null only when it could not allocate one, hence out of
    // memory.
    if (db == nullptr) return DbError{SQLITE_NOMEM, "out of memory"};
    // The extended code is kept; is_busy and is_damage mask it down to its primary code.
    return DbError{sqlite3_extended_errcode(db), sqlite3_errmsg(db)};
}

std::expected<Connection, DbError> open(const std::filesystem::path& path) {
    // SQLite would open whatever file a link names, and write its tables and journal there.
    std::error_code link_ec;
    // symlink_status does not follow the link; when it fails, the status is not a link and the
    // open goes ahead, creating the file.
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(path, link_ec)))
        return std::unexpected(DbError{SQLITE_CANTOPEN, base::path_text::to_utf8(path) +
                                                            " is a symbolic link; zib does not "
                                                            "follow it"});
    sqlite3* raw = nullptr;
    // SQLite takes file names as UTF-8 on every platform.
    const std::string name = base::path_text::to_utf8(path);
    const int rc =
        sqlite3_open_v2(name.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    Connection conn(raw);  // closes on every early return, a failed open included
    // The message is read from the failed handle before conn's destructor closes it on this
    // return.
    if (rc != SQLITE_OK) return std::unexpected(last_error(raw));
    // Wait for other processes' locks from the very first statement on.
    sqlite3_busy_timeout(raw, 5000);
    // Any failure here, such as busy while another connection switches the file to WAL, is
    // returned so that open_prepared can decide whether to retry.
    if (auto r = exec(conn, "PRAGMA journal_mode = WAL"); !r) return std::unexpected(r.error());
    if (auto r = exec(conn, "PRAGMA busy_timeout = 5000"); !r) return std::unexpected(r.error());
    // With the write-ahead journal this still survives a crash of any process; only a power
    // loss may take the last commits. A commit then costs no flush to disk, which matters to
    // readers that confirm each row as they show it.
    if (auto r = exec(conn, "PRAGMA synchronous = NORMAL"); !r) return std::unexpected(r.error());
    return conn;
}

bool is_busy(const DbError& e) {
    // The low 8 bits hold the primary code, so extended codes such as SQLITE_BUSY_SNAPSHOT count
    // as busy.
    const int primary = e.code & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

bool is_damage(const DbError& e) {
    const int primary = e.code & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

std::expected<Connection, DbError> open_prepared(
    const std::filesystem::path& path,
    const std::function<std::expected<void, DbError>(const Connection&)>& prepare) {
    // The default deadline is 10 s from the call.
    return open_prepared(path, prepare,
                         std::chrono::steady_clock::now() + std::chrono::seconds(10));
}

std::expected<Connection, DbError> open_prepared(
    const std::filesystem::path& path,
    const std::function<std::expected<void, DbError>(const Connection&)>& prepare,
    std::chrono::steady_clock::time_point give_up) {
    using std::chrono::milliseconds;
    // Seeded with the process id, so processes racing on one file sleep for different lengths.
    std::minstd_rand jitter(static_cast<unsigned>(platform::this_process::pid()));
    while (true) {
        auto conn = open(path);
        if (conn) {
            // With 3200 ms left the busy time-out becomes 3200 ms, and with 12 s left it is capped
            // at 5000 ms; a deadline already past gives 0, so prepare meets any lock as busy at
            // once.
            const auto left = std::chrono::duration_cast<milliseconds>(
                give_up - std::chrono::steady_clock::now());
            set_busy_timeout(*conn, std::clamp(left, milliseconds(0), milliseconds(5000)));
            auto ready = prepare(*conn);
            if (ready) {
                // Once prepared, the connection gets back the usual 5000 ms for the caller's
                // statements.
                set_busy_timeout(*conn, milliseconds(5000));
                return conn;
            }
            // Overwriting conn destroys, and so closes, this connection; the next round opens a
            // fresh one.
            conn = std::unexpected(ready.error());
        }
        // A non-busy error (a link refused, damage, a full disk) returns at once, and a busy one
        // only when the deadline has passed.
        if (!is_busy(conn.error()) || std::chrono::steady_clock::now() >= give_up) return conn;
        // jitter() % 20 lies in 0..19, so each pause lasts 5 to 24 ms.
        std::this_thread::sleep_for(milliseconds(5 + jitter() % 20));
    }
}

void set_busy_timeout(const Connection& conn, std::chrono::milliseconds wait) {
    // Clamped to int: a negative wait becomes 0, and one of hours becomes INT_MAX.
    sqlite3_busy_timeout(conn.get(), static_cast<int>(std::clamp<std::int64_t>(
                                         wait.count(), 0, std::numeric_limits<int>::max())));
}

std::expected<void, DbError> exec(const Connection& conn, const char* sql) {
    // sqlite3_exec runs every statement in `sql`; with no callback its rows are dropped.
    if (sqlite3_exec(conn.get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        return std::unexpected(last_error(conn.get()));
    return {};
}

std::expected<Statement, DbError> Statement::prepare(const Connection& conn, const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(conn.get(), sql, -1, &stmt, nullptr) != SQLITE_OK) {
        // The error is taken before finalising; finalising a null statement is a no-op.
        DbError err = last_error(conn.get());
        sqlite3_finalize(stmt);
        return std::unexpected(std::move(err));
    }
    return Statement(conn.get(), stmt);
}

Statement::~Statement() {
    // A moved-from Statement holds null and finalises nothing.
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

std::expected<void, DbError> Statement::bind_text(int index, std::string_view text) {
    // SQLITE_TRANSIENT: SQLite copies, so the caller's view may die before the step.
    if (sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                            SQLITE_UTF8) != SQLITE_OK)
        return std::unexpected(last_error(db_));
    return {};
}

std::expected<void, DbError> Statement::bind_int64(int index, std::int64_t value) {
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK)
        return std::unexpected(last_error(db_));
    return {};
}

std::expected<void, DbError> Statement::bind_null(int index) {
    // An index outside the statement's parameters fails with SQLITE_RANGE, as in the other
    // binders.
    if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return std::unexpected(last_error(db_));
    return {};
}

std::expected<bool, DbError> Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // Any other result, busy included, is an error read from the connection's handle.
    return std::unexpected(last_error(db_));
}

// Rows are stepped through and thrown away until done, so a query runs to its end.
std::expected<void, DbError> Statement::run() {
    while (true) {
        auto row = step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return {};
    }
}

void Statement::reset() {
    sqlite3_reset(stmt_);
    // Clearing the bindings returns every parameter to NULL, so a value bound for one run cannot
    // carry into the next.
    sqlite3_clear_bindings(stmt_);
}

std::optional<std::int64_t> Statement::column_int64(int index) const {
    // The type check keeps SQLite from converting: the text "12", a real 3.0 or NULL gives nothing
    // rather than 12 or 3.
    if (sqlite3_column_type(stmt_, index) != SQLITE_INTEGER) return std::nullopt;
    return sqlite3_column_int64(stmt_, index);
}

std::optional<std::string> Statement::column_text(int index) const {
    if (sqlite3_column_type(stmt_, index) != SQLITE_TEXT) return std::nullopt;
    // The text is fetched before its byte count, the order SQLite needs for the count to match the
    // text.
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    const int size = sqlite3_column_bytes(stmt_, index);
    if (data == nullptr) return std::string();
    // The exact byte count keeps NUL bytes, matching bind_text.
    return std::string(data, static_cast<std::size_t>(size));
}

std::int64_t last_insert_rowid(const Connection& conn) {
    return sqlite3_last_insert_rowid(conn.get());
}

int changes(const Connection& conn) { return sqlite3_changes(conn.get()); }

bool file_moved(const Connection& conn) {
    int moved = 0;
    // A failed file control, for example a file system that does not support it, counts as not
    // moved.
    if (sqlite3_file_control(conn.get(), "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK)
        return false;
    return moved != 0;
}

std::filesystem::path file_path(const Connection& conn) {
    // A database with no file name comes back as an empty path.
    const char* name = sqlite3_db_filename(conn.get(), "main");
    return base::path_text::from_utf8(name != nullptr ? name : "");
}

std::expected<ImmediateTransaction, DbError> ImmediateTransaction::begin(const Connection& conn) {
    // BEGIN IMMEDIATE takes the write lock at once, waiting as the busy time-out says; on failure
    // no transaction object exists to roll back.
    if (auto r = exec(conn, "BEGIN IMMEDIATE"); !r) return std::unexpected(r.error());
    return ImmediateTransaction(conn);
}

ImmediateTransaction::~ImmediateTransaction() {
    // Only an uncommitted transaction is rolled back; a moved-from one has open_ false.
    if (open_) sqlite3_exec(conn_->get(), "ROLLBACK", nullptr, nullptr, nullptr);
}

std::expected<void, DbError> ImmediateTransaction::commit() {
    if (auto r = exec(*conn_, "COMMIT"); !r) return std::unexpected(r.error());
    // A failed COMMIT leaves open_ true, so the destructor then rolls back.
    open_ = false;
    return {};
}

namespace {

// Frees a backup on every way out.
struct BackupGuard {
    sqlite3_backup* backup;
    ~BackupGuard() {
        if (backup != nullptr) sqlite3_backup_finish(backup);
    }
    // Ends the backup; its outcome.
    int finish() {
        const int rc = sqlite3_backup_finish(backup);
        // Clearing the pointer stops the destructor from finishing the same backup twice.
        backup = nullptr;
        return rc;
    }
};

std::expected<std::int64_t, DbError> page_size(const Connection& conn) {
    auto stmt = Statement::prepare(conn, "PRAGMA page_size");
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    const auto size = *row ? stmt->column_int64(0) : std::nullopt;
    if (!size) return std::unexpected(DbError{SQLITE_MISMATCH, "no page size"});
    return *size;
}

}  // namespace

std::expected<void, DbError> replace_content(const Connection& dest, const Fill& make,
                                             const Fill& fill) {
    // The fresh database takes dest's page size, because a backup into a WAL database fails when
    // the page sizes differ.
    const auto size = page_size(dest);
    if (!size) return std::unexpected(size.error());
    sqlite3* raw = nullptr;
    const int rc =
        sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // Wrapped before the check so the in-memory database is closed on every return.
    Connection fresh(raw);
    if (rc != SQLITE_OK) return std::unexpected(last_error(raw));
    const std::string set_size = "PRAGMA page_size = " + std::to_string(*size);
    if (auto r = exec(fresh, set_size.c_str()); !r) return r;
    // The fresh database has its first pages before the copy starts: a copy of none would be
    // done, and committed, at its first step.
    if (auto r = make(fresh); !r) return r;
    // Copies from fresh's main database into dest's; a failed init leaves its error on dest.
    BackupGuard copy{sqlite3_backup_init(dest.get(), "main", fresh.get(), "main")};
    if (copy.backup == nullptr) return std::unexpected(last_error(dest.get()));
    // A step of no pages takes the file's write lock and keeps it until the copy is done.
    if (const int step = sqlite3_backup_step(copy.backup, 0); step != SQLITE_OK) {
        copy.finish();
        return std::unexpected(DbError{step, sqlite3_errstr(step)});
    }
    // fill runs while dest holds the write lock; when it fails, the guard ends the backup before
    // the remaining pages are copied.
    if (auto r = fill(fresh); !r) return r;
    // A step of -1 copies every page left in one go and ends with SQLITE_DONE.
    const int step = sqlite3_backup_step(copy.backup, -1);
    // Finished before the results are checked, so the guard has nothing left to free on any path.
    const int finished = copy.finish();
    if (step != SQLITE_DONE) return std::unexpected(DbError{step, sqlite3_errstr(step)});
    if (finished != SQLITE_OK) return std::unexpected(last_error(dest.get()));
    return {};
}

std::expected<void, DbError> copy_to(const Connection& from, const std::filesystem::path& to) {
    std::error_code ec;
    // symlink_status makes any entry at `to`, a dangling link included, count as existing.
    if (std::filesystem::exists(std::filesystem::symlink_status(to, ec)))
        return std::unexpected(DbError{SQLITE_CANTOPEN, base::path_text::to_utf8(to) + " exists"});
    sqlite3* raw = nullptr;
    const std::string name = base::path_text::to_utf8(to);
    const int rc =
        sqlite3_open_v2(name.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    Connection copy(raw);
    if (rc != SQLITE_OK) return std::unexpected(last_error(raw));
    BackupGuard backup{sqlite3_backup_init(copy.get(), "main", from.get(), "main")};
    if (backup.backup == nullptr) return std::unexpected(last_error(copy.get()));
    // Every page is copied in one step, as it stands.
    const int step = sqlite3_backup_step(backup.backup, -1);
    const int finished = backup.finish();
    if (step != SQLITE_DONE) return std::unexpected(DbError{step, sqlite3_errstr(step)});
    if (finished != SQLITE_OK) return std::unexpected(last_error(copy.get()));
    return {};
}

FileCheck check_file(const std::filesystem::path& file, std::string_view table) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const auto status = fs::symlink_status(file, ec);
    // No file at all is Sound, the default FileCheck.
    if (!fs::exists(status)) return {};
    if (fs::is_symlink(status))
        return {FileCheck::Unusable, "it is a symbolic link; zib does not follow it"};
    if (!fs::is_regular_file(status)) return {FileCheck::Unusable, "it is not a file"};
    // SQLite would follow a journal that is a link, and write through it.
    for (const auto& journal : journal_files(file))
        if (fs::is_symlink(fs::symlink_status(journal, ec)))
            return {FileCheck::Unusable, base::path_text::to_utf8(journal) +
                                             " is a symbolic link; zib does not follow it"};
    // Damage codes give Damaged, and every other error Unusable, with SQLite's message kept.
    const auto judge = [](const DbError& e) -> FileCheck {
        return {is_damage(e) ? FileCheck::Damaged : FileCheck::Unusable, e.message};
    };
    auto conn = open(file);
    if (!conn) return judge(conn.error());
    auto check = Statement::prepare(*conn, "PRAGMA quick_check");
    if (!check) return judge(check.error());
    std::string found;
    while (true) {
        auto row = check->step();
        if (!row) return judge(row.error());
        if (!*row) break;
        const std::string line = check->column_text(0).value_or("");
        // quick_check yields a single "ok" when sound and otherwise one row per problem; two
        // problems A and B give "A; B".
        if (line != "ok") found += (found.empty() ? "" : "; ") + line;
    }
    if (!found.empty()) return {FileCheck::Damaged, found};
    // Sound pages without the table are no such file either: its schema is broken.
    const std::string sql = "SELECT COUNT(*) FROM \"" + std::string(table) + "\"";
    auto probe = Statement::prepare(*conn, sql.c_str());
    if (!probe) {
        // Only the generic SQLITE_ERROR, as for a missing table, goes on to the schema test; any
        // other error is judged as it is.
        if ((probe.error().code & 0xff) != SQLITE_ERROR) return judge(probe.error());
        // A file with no table at all in its one page is one a writer is creating: the file
        // exists before the commit that makes its table.
        auto schema = Statement::prepare(
            *conn,
            "SELECT (SELECT COUNT(*) FROM sqlite_master), (SELECT page_count FROM "
            "pragma_page_count())");
        if (!schema) return judge(schema.error());
        auto row = schema->step();
        if (!row) return judge(row.error());
        // The value_or defaults make an unreadable count fail the test. Zero tables in one page is
        // Sound; zero tables in three pages is Damaged with the probe's message.
        if (*row && schema->column_int64(0).value_or(1) == 0 &&
            schema->column_int64(1).value_or(2) <= 1)
            return {};
        return {FileCheck::Damaged, probe.error().message};
    }
    // Stepping reads the table itself, so damage within it shows up here.
    if (auto row = probe->step(); !row) return judge(row.error());
    return {};
}

std::optional<std::string> file_damage(const std::filesystem::path& file, std::string_view table) {
    auto found = check_file(file, table);
    // Sound and Unusable both give nothing.
    if (found.kind != FileCheck::Damaged) return std::nullopt;
    return std::move(found.what);
}

std::array<std::filesystem::path, 2> journal_files(const std::filesystem::path& file) {
    std::array<std::filesystem::path, 2> out{file, file};
    // += extends the whole name, so "a.db" gives "a.db-wal" and "a.db-shm" and keeps its
    // extension.
    out[0] += base::path_text::from_utf8("-wal");
    out[1] += base::path_text::from_utf8("-shm");
    return out;
}

std::filesystem::path aside_name(const std::filesystem::path& file, std::int64_t stamp) {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (int n = 1;; ++n) {
        fs::path aside = file;
        aside += base::path_text::from_utf8(".damaged-" + std::to_string(stamp) +
                                            (n > 1 ? "-" + std::to_string(n) : ""));
        if (!fs::exists(fs::symlink_status(aside, ec))) return aside;
    }
}

std::expected<std::filesystem::path, std::string> move_aside(const std::filesystem::path& file,
                                                             std::int64_t stamp) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path aside = aside_name(file, stamp);
    // The database file moves first; if that fails nothing has moved, and the error is returned.
    fs::rename(file, aside, ec);
    if (ec)
        return std::unexpected("cannot move " + base::path_text::to_utf8(file) +
                               " aside: " + ec.message());
    const auto from = journal_files(file), to = journal_files(aside);
    for (std::size_t i = 0; i < from.size(); ++i) {
        std::error_code journal_ec;
        // A journal is moved only when present, and an error renaming one leaves the result
        // unchanged.
        if (fs::exists(fs::symlink_status(from[i], journal_ec)))
            fs::rename(from[i], to[i], journal_ec);
    }
    return aside;
}

}  // namespace state::db
