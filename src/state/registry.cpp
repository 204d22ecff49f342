/*
 * Keeps an SQL table of agents, one row per id with a listening address, the registering pid, a
 * start time and an optional process start token. Every public call opens the registry through
 * open_registry, which creates the table and adds the pid_start column when an older file lacks
 * it. register_address writes inside an immediate transaction that also drops other ids holding
 * the same address. The lookups share a template that reads one row and turns every failure into
 * nothing. registrant_lives decides from a row whether its writer still runs.
 */
#include "state/registry.hpp"

#include "platform/local_time.hpp"
#include "platform/process_identity.hpp"
#include "platform/this_process.hpp"
#include "state/db.hpp"
#include "state/zibery.hpp"

namespace state::registry {
namespace {

// pid_start is the only nullable column: rows written without a start token hold NULL there.
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS agents ("
    "id TEXT PRIMARY KEY, "
    "address TEXT NOT NULL, "
    "pid INTEGER NOT NULL, "
    "started TEXT NOT NULL, "
    "pid_start INTEGER)";
// The registering process's start token (platform::process_identity), so that senders know the
// listener exactly. Registries made before it gain it; rows written by older builds hold none.
constexpr const char* kHasPidStart =
    "SELECT COUNT(*) FROM pragma_table_info('agents') WHERE name = 'pid_start'";
// Run only when kHasPidStart counts zero; a concurrent add makes it fail, and open_registry
// ignores that result.
constexpr const char* kAddPidStart = "ALTER TABLE agents ADD COLUMN pid_start INTEGER";
// id <> ?2 spares the caller's own row, which the following INSERT OR REPLACE overwrites instead.
constexpr const char* kDeleteSameAddress = "DELETE FROM agents WHERE address = ?1 AND id <> ?2";
// OR REPLACE on the id primary key makes registering an id again overwrite its row instead of
// failing.
constexpr const char* kInsert =
    "INSERT OR REPLACE INTO agents (id, address, pid, started, pid_start) "
    "VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr const char* kSelectRow = "SELECT id, address, pid, pid_start FROM agents WHERE id = ?1";
constexpr const char* kSelectAddress = "SELECT address FROM agents WHERE id = ?1";
constexpr const char* kSelectPid = "SELECT pid FROM agents WHERE id = ?1";
constexpr const char* kDelete = "DELETE FROM agents WHERE id = ?1";
// Deletes nothing once a different pid has registered the id since.
constexpr const char* kDeleteIfPid = "DELETE FROM agents WHERE id = ?1 AND pid = ?2";

// Runs a one-row, one-column select bound to `id` and reads the value with `read`.
template <typename Read>
auto lookup(std::string_view id, const fs::path& zibery_dir, const char* sql, Read read)
    -> decltype(read(std::declval<const state::db::Statement&>())) {
    // Each lookup opens its own connection; an open, prepare, bind or step failure yields nullopt,
    // the same as no row.
    auto conn = open_registry(zibery_dir);
    if (!conn) return std::nullopt;
    auto stmt = state::db::Statement::prepare(*conn, sql);
    if (!stmt || !stmt->bind_text(1, id)) return std::nullopt;
    auto row = stmt->step();
    // step gives an error, false for no row, or true for a row; only the last reads a value.
    if (!row || !*row) return std::nullopt;
    return read(*stmt);
}

}  // namespace

std::expected<Connection, DbError> open_registry(const fs::path& zibery_dir) {
    return state::db::open_prepared(state::zibery::registry_file(zibery_dir),
                                    [](const Connection& conn) -> std::expected<void, DbError> {
                                        if (auto r = state::db::exec(conn, kCreateTable); !r)
                                            return r;
                                        auto has =
                                            state::db::Statement::prepare(conn, kHasPidStart);
                                        if (!has) return std::unexpected(has.error());
                                        auto row = has->step();
                                        if (!row) return std::unexpected(row.error());
                                        // A second process may add the column at the same moment:
                                        // its failure here is no failure.
                                        if (*row && has->column_int64(0) == 0)
                                            (void)state::db::exec(conn, kAddPidStart);
                                        return {};
                                    });
}

std::expected<void, DbError> register_address(std::string_view id, std::string_view address,
                                              const fs::path& zibery_dir) {
    // The timestamp is taken before opening and locking, so it marks the call rather than the
    // commit.
    const std::string started = platform::local_time::format_timestamp();
    auto conn = open_registry(zibery_dir);
    if (!conn) return std::unexpected(conn.error());
    // The immediate transaction takes the write lock up front, so the stale-address delete and the
    // insert land in one commit.
    auto tx = state::db::ImmediateTransaction::begin(*conn);
    if (!tx) return std::unexpected(tx.error());

    auto stale = state::db::Statement::prepare(*conn, kDeleteSameAddress);
    if (!stale) return std::unexpected(stale.error());
    if (auto r = stale->bind_text(1, address); !r) return r;
    if (auto r = stale->bind_text(2, id); !r) return r;
    if (auto r = stale->run(); !r) return r;

    auto insert = state::db::Statement::prepare(*conn, kInsert);
    if (!insert) return std::unexpected(insert.error());
    if (auto r = insert->bind_text(1, id); !r) return r;
    if (auto r = insert->bind_text(2, address); !r) return r;
    if (auto r = insert->bind_int64(3, static_cast<std::int64_t>(platform::this_process::pid()));
        !r)
        return r;
    if (auto r = insert->bind_text(4, started); !r) return r;
    // A zero token, or one above INT64_MAX that the signed column cannot hold, is stored as NULL.
    const std::uint64_t token = platform::process_identity::own_start_token();
    if (auto r = token != 0 && token <= static_cast<std::uint64_t>(INT64_MAX)
                     ? insert->bind_int64(5, static_cast<std::int64_t>(token))
                     : insert->bind_null(5);
        !r)
        return r;
    if (auto r = insert->run(); !r) return r;
    return tx->commit();
}

std::optional<std::string> lookup_address(std::string_view id, const fs::path& zibery_dir) {
    return lookup(id, zibery_dir, kSelectAddress,
                  [](const state::db::Statement& s) { return s.column_text(0); });
}

namespace {

// Range check before narrowing: a stored -1 or 4294967296 gives nothing, 4294967295 passes
// unchanged.
std::optional<std::uint32_t> pid_column(const state::db::Statement& s, int column) {
    auto pid = s.column_int64(column);
    if (!pid || *pid < 0 || *pid > std::int64_t{UINT32_MAX}) return std::nullopt;
    return static_cast<std::uint32_t>(*pid);
}

}  // namespace

std::optional<std::uint32_t> lookup_pid(std::string_view id, const fs::path& zibery_dir) {
    return lookup(id, zibery_dir, kSelectPid,
                  [](const state::db::Statement& s) { return pid_column(s, 0); });
}

namespace {

// Columns follow kSelectRow's order; a NULL text becomes empty, and a NULL, zero or negative
// pid_start becomes nothing.
Row row_of(const state::db::Statement& s) {
    const auto start = s.column_int64(3);
    return Row{s.column_text(0).value_or(""), s.column_text(1).value_or(""), pid_column(s, 2),
               start && *start > 0 ? std::optional<std::uint64_t>(*start) : std::nullopt};
}

}  // namespace

std::optional<Row> lookup(std::string_view id, const fs::path& zibery_dir) {
    return lookup(id, zibery_dir, kSelectRow,
                  [](const state::db::Statement& s) { return std::optional<Row>(row_of(s)); });
}

std::expected<std::vector<Row>, DbError> list_rows(const fs::path& zibery_dir) {
    std::error_code ec;
    // Checked first so listing never creates the file; a missing registry, or an error while
    // checking, reads as no rows.
    if (!fs::exists(state::zibery::registry_file(zibery_dir), ec)) return std::vector<Row>{};
    auto conn = open_registry(zibery_dir);
    if (!conn) return std::unexpected(conn.error());
    auto stmt = state::db::Statement::prepare(
        *conn, "SELECT id, address, pid, pid_start FROM agents ORDER BY id");
    if (!stmt) return std::unexpected(stmt.error());
    std::vector<Row> rows;
    // Any step error discards the rows already read and returns that error.
    while (true) {
        auto more = stmt->step();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        rows.push_back(row_of(*stmt));
    }
    return rows;
}

// With a start token the pid must name that very process, so a reused pid does not count; without
// one, any zib process with that pid counts.
bool registrant_lives(const Row& row) {
    if (!row.pid) return false;
    if (row.pid_start) return platform::process_identity::is_same_process(*row.pid, *row.pid_start);
    return platform::process_identity::is_zib_process(*row.pid, std::nullopt);
}

// Deletes by id whatever pid the row holds; unregister_if_pid is the pid-guarded form.
std::expected<void, DbError> unregister(std::string_view id, const fs::path& zibery_dir) {
    auto conn = open_registry(zibery_dir);
    if (!conn) return std::unexpected(conn.error());
    auto stmt = state::db::Statement::prepare(*conn, kDelete);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto r = stmt->bind_text(1, id); !r) return r;
    return stmt->run();
}

std::expected<void, DbError> unregister_if_pid(std::string_view id, std::uint32_t pid,
                                               const fs::path& zibery_dir) {
    auto conn = open_registry(zibery_dir);
    if (!conn) return std::unexpected(conn.error());
    auto stmt = state::db::Statement::prepare(*conn, kDeleteIfPid);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto r = stmt->bind_text(1, id); !r) return r;
    // The uint32 pid widens to int64 without loss, matching how register_address stored it.
    if (auto r = stmt->bind_int64(2, static_cast<std::int64_t>(pid)); !r) return r;
    return stmt->run();
}

}  // namespace state::registry
