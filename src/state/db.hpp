#pragma once
// Small SQLite layer shared by the spool and the registry: one connection per call, statements
// with bound parameters only, errors as values.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace state::db {

// A database-layer failure: SQLite's result code and message, or the system error of a failed
// folder creation.
struct DbError {
    int code = 0;
    std::string message;
};

// An open connection; closes on destruction.
class Connection {
  public:
    explicit Connection(sqlite3* db) : db_(db) {}
    ~Connection();
    Connection(Connection&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
    Connection& operator=(Connection&&) = delete;
    Connection(const Connection&) = delete;
    sqlite3* get() const { return db_; }

  private:
    sqlite3* db_;
};

// SQLite's current error on `db` as a DbError.
DbError last_error(sqlite3* db);

// Opens (creating when missing) the database at `path` read-write, with a 5000 ms busy
// time-out from the start, then sets WAL and the busy_timeout pragma. A symbolic link at `path`
// is refused (SQLITE_CANTOPEN), never followed.
std::expected<Connection, DbError> open(const std::filesystem::path& path);

// Opens `path` as open() does and readies it with `prepare` (its schema). Connections that meet
// while a new file turns to WAL can each hold the lock the other waits for; SQLite then reports
// busy at once. Closing and opening again breaks that tie: a busy attempt is made again with a
// fresh connection, for up to 10 s.
std::expected<Connection, DbError> open_prepared(
    const std::filesystem::path& path,
    const std::function<std::expected<void, DbError>(const Connection&)>& prepare);
// The same, given up at `give_up`: no lock is waited for past it, busy time-out included.
std::expected<Connection, DbError> open_prepared(
    const std::filesystem::path& path,
    const std::function<std::expected<void, DbError>(const Connection&)>& prepare,
    std::chrono::steady_clock::time_point give_up);

// True for SQLite's "busy" and "locked": another connection held what was needed.
bool is_busy(const DbError& e);
// True for damage to the file itself (SQLite finds it corrupt, or no database): what a repair
// mends, as opposed to what the file's surroundings cause (a lock, a full disk, an I/O error).
bool is_damage(const DbError& e);

// How long statements on `conn` wait for another connection's lock before they fail busy.
void set_busy_timeout(const Connection& conn, std::chrono::milliseconds wait);

// What a look at a database file finds.
struct FileCheck {
    enum Kind {
        Sound,     // sound and holding the table, no file at all, or one still empty
        Damaged,   // SQLite finds it corrupt or no database, or its schema lacks the table
        Unusable,  // it cannot be looked at now: a lock, a full disk, an I/O error, permissions,
                   // a symbolic link (the file or a journal file), something not a file
    } kind = Sound;
    std::string what;  // what is wrong, in SQLite's words or ours
};
// Looks at the database file `file` and its `table`, changing nothing in it. Only damage to the
// file itself is Damaged: what its surroundings cause is Unusable, and no repair mends it.
FileCheck check_file(const std::filesystem::path& file, std::string_view table);
// check_file's finding when it is damage; nothing otherwise.
std::optional<std::string> file_damage(const std::filesystem::path& file, std::string_view table);

// The journal files SQLite keeps beside the database `file` while it is open ("-wal", "-shm").
std::array<std::filesystem::path, 2> journal_files(const std::filesystem::path& file);

// A name beside `file` for a damaged copy of it that nothing has yet: "<file>.damaged-<stamp>",
// "…-<stamp>-2" and on when that name is taken. A copy kept earlier in the same second keeps
// its name (a rename would replace it on POSIX and fail on Windows).
std::filesystem::path aside_name(const std::filesystem::path& file, std::int64_t stamp);

// Moves a damaged database file aside with its journal files: `file` becomes
// aside_name(file, stamp) (its -wal and -shm
// beside it under the names SQLite looks for), so that the next open starts a fresh one.
// Returns the new path.
std::expected<std::filesystem::path, std::string> move_aside(const std::filesystem::path& file,
                                                             std::int64_t stamp);

// Replaces the whole content of the database `dest` has open by a fresh one, as one commit of
// `dest`: every connection to the file, those already open included, sees either the old
// content or the new. The fresh database (in memory, with the page size of `dest`) is made by
// `make`, then `dest` takes the file's write lock, then `fill` completes the fresh database;
// since nobody else can commit to the file meanwhile, what `fill` reads from it through another
// connection is its last state. The file's write lock is waited for as `dest`'s busy time-out
// says. Nothing is changed on any failure.
using Fill = std::function<std::expected<void, DbError>(const Connection& fresh)>;
std::expected<void, DbError> replace_content(const Connection& dest, const Fill& make,
                                             const Fill& fill);

// Copies every page of the database `from` has open, as it stands, into the new file `to`
// (never over an existing one): a damaged database is copied damage and all.
std::expected<void, DbError> copy_to(const Connection& from, const std::filesystem::path& to);

// Runs one statement without parameters, discarding any rows.
std::expected<void, DbError> exec(const Connection& conn, const char* sql);

// A prepared statement; finalised on destruction.
class Statement {
  public:
    static std::expected<Statement, DbError> prepare(const Connection& conn, const char* sql);
    ~Statement();
    Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) {
        other.stmt_ = nullptr;
    }
    Statement& operator=(Statement&&) = delete;
    Statement(const Statement&) = delete;

    // Bind parameter ?index (1-based). Text is bound with its exact length (NUL bytes kept).
    std::expected<void, DbError> bind_text(int index, std::string_view text);
    std::expected<void, DbError> bind_int64(int index, std::int64_t value);
    std::expected<void, DbError> bind_null(int index);

    // One step: true when a row is ready, false when done, an error otherwise.
    std::expected<bool, DbError> step();
    // Steps to completion (for statements that return no rows of interest).
    std::expected<void, DbError> run();
    // Makes the statement ready to run again with new bindings.
    void reset();

    // Column readers: nothing when the stored value is not of that type.
    std::optional<std::int64_t> column_int64(int index) const;
    std::optional<std::string> column_text(int index) const;

  private:
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    sqlite3* db_;
    sqlite3_stmt* stmt_;
};

// The file `conn` has open as its main database (as SQLite resolved its name).
std::filesystem::path file_path(const Connection& conn);
// True when that file is no longer the one at its name (moved aside, or deleted). Windows
// never moves a database file that is open, so there it is always false.
bool file_moved(const Connection& conn);

// Rows changed by the last statement on `conn`.
int changes(const Connection& conn);
// The id of the row the last successful INSERT on `conn` made.
std::int64_t last_insert_rowid(const Connection& conn);

// "BEGIN IMMEDIATE" on construction (check ok()); rolls back on destruction unless committed.
class ImmediateTransaction {
  public:
    static std::expected<ImmediateTransaction, DbError> begin(const Connection& conn);
    ~ImmediateTransaction();
    ImmediateTransaction(ImmediateTransaction&& other) noexcept
        : conn_(other.conn_), open_(other.open_) {
        other.open_ = false;
    }
    ImmediateTransaction& operator=(ImmediateTransaction&&) = delete;
    ImmediateTransaction(const ImmediateTransaction&) = delete;
    std::expected<void, DbError> commit();

  private:
    explicit ImmediateTransaction(const Connection& conn) : conn_(&conn), open_(true) {}
    const Connection* conn_;
    bool open_;
};

}  // namespace state::db
