// The per-perch spool: opening it and its schema. Where a reader of the spool's code starts.
//
// A row's life. Every message is one row of `messages`; its `delivered` column is its state:
//
//     send, spool_messages                    keep_claimed (a reader keeps what it shows)
//              |                                             |
//              v                                             v
//      +---------------+   claim_rows               +------------------+
//      |  waiting (0)  | -------------------------> |  claimed (-pid)  |
//      |               | <------------------------- |                  |
//      +---------------+   release_claims, or its   +------------------+
//          |       |       reader ended (settle)              |
//          |       | expired: deleted                         | confirm_delivered, or its
//          |       v (settle)                                 | reader noted it shown and ended
//          | take_rows, mark_delivered                        |
//          v                                                  v
//      +----------------------------------------------------------------+
//      |                         delivered (1)                          |
//      +----------------------------------------------------------------+
//                                      | all but the newest kKeptDelivered
//                                      v (remove_delivered)
//                                    gone
//
// A damaged file: its rows are read by a walk that ends on any file (spool_walk.cpp); a repair
// (spool_rebuild.cpp) builds a sound spool from every waiting or claimed row any page still
// yields (spool_salvage.cpp) and swaps it in, or changes nothing.
//
// The jobs, one file each: opening and schema (here), the walk and the readers (spool_walk.cpp,
// spool_read.cpp), keeping and claims (spool_keep.cpp), trimming the history (spool_trim.cpp),
// rebuilding (spool_rebuild.cpp, spool_salvage.cpp). What they share: spool_inner.hpp.
#include "state/spool.hpp"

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
#include "state/spool_inner.hpp"
#include "state/zibery.hpp"

namespace state::spool {

using namespace inner;

namespace {

// How long opening a spool waits for other connections' locks at the most.
constexpr auto kOpenLockWait = std::chrono::seconds(10);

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

// The start token of each process that holds claims, so that a claim is known to be its
// reader's exactly even once the reader's pid is reused.
constexpr const char* kCreateClaimers =
    "CREATE TABLE IF NOT EXISTS claimers (pid INTEGER PRIMARY KEY, start INTEGER NOT NULL)";

constexpr const char* kSchemaIsCurrent =
    "SELECT (SELECT COUNT(*) FROM pragma_table_info('messages') "
    "WHERE name IN ('delivered', 'deferred')) + "
    "(SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'claimers')";

constexpr const char* kDataVersion = "PRAGMA data_version";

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

namespace inner {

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

// Made or migrated under the write lock: racing first users of a new spool wait for each other
// instead of failing on a schema that changed under them.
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

}  // namespace inner

namespace {

// Makes a missing spool whole under a name of this process's own, then gives it its name
// where none is yet: a maker stopped half-way (a SIGSTOP, a slow disk) holds no lock anybody
// else waits for. Where the file system has no hard links, the spool is made in place.
void make_spool_aside(const fs::path& spool, Clock::time_point give_up) {
    static std::atomic<unsigned> made{0};
    fs::path fresh =
        spool.parent_path() / ::base::path_text::from_utf8(fmt::format(
                                  ".spool.db.new-{}-{}", platform::this_process::pid(), made++));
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

}  // namespace

namespace inner {

std::expected<Connection, DbError> open_spool_until(std::string_view id, const fs::path& base,
                                                    Clock::time_point give_up) {
    if (!is_single_folder_name(id)) return std::unexpected(invalid_id_error(id));
    const fs::path folder = base / ::base::path_text::from_utf8(id);
    // A link would carry the message to whatever folder it names.
    if (state::zibery::is_linked_folder(folder))
        return std::unexpected(DbError{static_cast<int>(std::errc::not_a_directory),
                                       "perch folder " + ::base::path_text::to_utf8(folder) +
                                           " is a symbolic link; zib does not follow it"});
    std::error_code ec;
    fs::create_directories(folder, ec);
    // A folder made by another process at the same moment is no failure.
    if (ec && !fs::is_directory(folder)) return std::unexpected(DbError{ec.value(), ec.message()});

    const fs::path spool = state::zibery::PerchFiles{folder}.spool();
    if (!fs::exists(fs::symlink_status(spool, ec))) make_spool_aside(spool, give_up);
    return state::db::open_prepared(spool, make_schema_current, give_up);
}

}  // namespace inner

std::expected<Connection, DbError> open_spool(std::string_view id, const fs::path& base) {
    return open_spool_until(id, base, Clock::now() + kOpenLockWait);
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

}  // namespace state::spool
