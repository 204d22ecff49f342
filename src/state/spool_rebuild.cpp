// Rebuilding a damaged spool, and taking back what a copy kept aside still holds.
//
// A rebuild is all or nothing: the new content is made beside the damaged file (in memory, or
// in a file of its own when the damaged one is no database at all), checked, and only then put
// in the damaged file's place; on any failure the damaged file stays exactly as it was, and so
// does everything around it. A copy of the damaged file is kept aside (spool.db.damaged-<s>),
// and the spool records in its `taken_back` table which rows of that copy it holds, so that
// whatever a copy holds beyond them can be carried back later, each row once.
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <set>

#include "base/path_text.hpp"
#include "base/time.hpp"
#include "platform/this_process.hpp"
#include "state/spool.hpp"
#include "state/spool_inner.hpp"
#include "state/zibery.hpp"

namespace state::spool {
namespace {

using inner::Scanned;

constexpr const char* kLastId = "SELECT seq FROM sqlite_sequence WHERE name = 'messages'";
constexpr const char* kMaxId = "SELECT max(id) FROM messages";
constexpr const char* kAllClaimers = "SELECT pid, start FROM claimers";
constexpr const char* kInsertCarried =
    "INSERT INTO messages (id, from_id, body, created_at, ttl_seconds, delivered, deferred) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
constexpr const char* kForgetLastId = "DELETE FROM sqlite_sequence WHERE name = 'messages'";
constexpr const char* kSetLastId =
    "INSERT INTO sqlite_sequence (name, seq) VALUES ('messages', ?1)";
// Which rows of which copy kept aside the spool holds: made by the first rebuild or carry,
// unknown to older builds, which leave it alone.
constexpr const char* kCreateTakenBack =
    "CREATE TABLE IF NOT EXISTS taken_back (copy TEXT NOT NULL, id INTEGER NOT NULL, "
    "PRIMARY KEY (copy, id)) WITHOUT ROWID";
constexpr const char* kAllTakenBack = "SELECT copy, id FROM taken_back";
constexpr const char* kRecordTakenBack =
    "INSERT OR IGNORE INTO taken_back (copy, id) VALUES (?1, ?2)";
constexpr const char* kSameRow =
    "SELECT 1 FROM messages WHERE id = ?1 AND from_id = ?2 AND body = ?3 AND created_at = ?4";
constexpr const char* kCountRows = "SELECT COUNT(*) FROM messages";
constexpr char kCopyPrefix[] = "spool.db.damaged-";

// What a damaged spool still yields: every row that waits (claims kept, so that a running
// reader goes on with the rows it holds), its readers, the last row id it gave out (no id is
// given twice), and what it recorded of rows taken back from copies.
struct Carried {
    std::vector<inner::Salvaged> rows;
    std::vector<std::pair<std::int64_t, std::int64_t>> claimers;
    std::int64_t last_id = 0;
    std::vector<std::pair<std::string, std::int64_t>> taken_back;
};

std::optional<std::int64_t> single_int(const Connection& conn, const char* sql) {
    auto stmt = state::db::Statement::prepare(conn, sql);
    if (!stmt) return std::nullopt;
    const auto row = stmt->step();
    if (!row || !*row) return std::nullopt;
    return stmt->column_int64(0);
}

// The waiting rows of a damaged spool: every row the walk reads, in whatever order its b-tree
// holds them; where the walk met damage, also the rows the file's pages still hold by their
// bytes (`raw`, a file of the same pages), for ids the walk did not read. A row found on the
// pages as delivered in any of its copies counts as delivered.
Carried gather(const Connection* damaged, const std::optional<fs::path>& raw) {
    Carried carried;
    const std::int64_t now = base::time::now_epoch_secs_or_stop();
    std::set<std::int64_t> read;
    bool whole = false;
    if (damaged) {
        if (auto walked = inner::walk_table(*damaged, inner::Damage::StepOver)) {
            whole = !walked->damaged;
            for (const Scanned& row : walked->rows) {
                read.insert(row.id);
                carried.last_id = std::max(carried.last_id, row.id);
                if (!row.waiting() || !row.from_id || !row.body) continue;
                carried.rows.push_back({row.id, *row.from_id, *row.body,
                                        row.created_at.value_or(now), row.ttl.value_or(0),
                                        *row.delivered, row.deferred.value_or(0) != 0 ? 1 : 0});
            }
        }
    }
    if (!whole && raw) {
        std::map<std::int64_t, inner::Salvaged> found;
        std::set<std::int64_t> delivered;
        for (auto& row : inner::salvage_pages(*raw)) {
            if (read.contains(row.id)) continue;
            carried.last_id = std::max(carried.last_id, row.id);
            if (row.delivered > 0) delivered.insert(row.id);
            found.try_emplace(row.id, std::move(row));
        }
        for (auto& [id, row] : found)
            if (!delivered.contains(id)) carried.rows.push_back(std::move(row));
        std::sort(carried.rows.begin(), carried.rows.end(),
                  [](const auto& a, const auto& b) { return a.id < b.id; });
    }
    if (!damaged) return carried;
    if (auto stmt = state::db::Statement::prepare(*damaged, kAllClaimers)) {
        while (true) {
            const auto more = stmt->step();
            if (!more || !*more) break;
            const auto pid = stmt->column_int64(0);
            const auto start = stmt->column_int64(1);
            if (pid && start) carried.claimers.emplace_back(*pid, *start);
        }
    }
    if (auto stmt = state::db::Statement::prepare(*damaged, kAllTakenBack)) {
        while (true) {
            const auto more = stmt->step();
            if (!more || !*more) break;
            auto copy = stmt->column_text(0);
            const auto id = stmt->column_int64(1);
            if (copy && id) carried.taken_back.emplace_back(std::move(*copy), *id);
        }
    }
    for (const char* sql : {kLastId, kMaxId})
        carried.last_id = std::max(carried.last_id, single_int(*damaged, sql).value_or(0));
    return carried;
}

// Inserts `row` under its own id, or a new one when a row holds that id already.
std::expected<void, DbError> insert_row(const Connection& conn, state::db::Statement& insert,
                                        const inner::Salvaged& row) {
    (void)conn;
    for (const bool own_id : {true, false}) {
        insert.reset();
        auto r = own_id ? insert.bind_int64(1, row.id) : insert.bind_null(1);
        if (r) r = insert.bind_text(2, row.from_id);
        if (r) r = insert.bind_text(3, row.body);
        if (r) r = insert.bind_int64(4, row.created_at);
        if (r) r = insert.bind_int64(5, row.ttl);
        if (r) r = insert.bind_int64(6, row.delivered);
        if (r) r = insert.bind_int64(7, row.deferred);
        if (r) r = insert.run();
        if (r) return {};
        if (!own_id || (r.error().code & 0xff) != SQLITE_CONSTRAINT) return r;
    }
    return {};
}

std::expected<void, DbError> record_taken_back(
    const Connection& conn, const std::vector<std::pair<std::string, std::int64_t>>& rows) {
    if (auto r = state::db::exec(conn, kCreateTakenBack); !r) return r;
    auto stmt = state::db::Statement::prepare(conn, kRecordTakenBack);
    if (!stmt) return std::unexpected(stmt.error());
    for (const auto& [copy, id] : rows) {
        stmt->reset();
        if (auto r = stmt->bind_text(1, copy); !r) return r;
        if (auto r = stmt->bind_int64(2, id); !r) return r;
        if (auto r = stmt->run(); !r) return r;
    }
    return {};
}

// Puts the carried rows into the sound spool `conn` in one transaction, recording them as
// taken back from the copy named `copy`.
std::expected<void, DbError> put_carried(const Connection& conn, const Carried& carried,
                                         const std::string& copy) {
    auto tx = state::db::ImmediateTransaction::begin(conn);
    if (!tx) return std::unexpected(tx.error());
    auto insert = state::db::Statement::prepare(conn, kInsertCarried);
    if (!insert) return std::unexpected(insert.error());
    auto taken = carried.taken_back;
    for (const auto& row : carried.rows) {
        if (auto r = insert_row(conn, *insert, row); !r) return r;
        taken.emplace_back(copy, row.id);
    }
    if (auto r = record_taken_back(conn, taken); !r) return r;
    auto claimer = state::db::Statement::prepare(conn, inner::kRecordClaimer);
    if (!claimer) return std::unexpected(claimer.error());
    for (const auto& [pid, start] : carried.claimers) {
        claimer->reset();
        if (auto r = claimer->bind_int64(1, pid); !r) return r;
        if (auto r = claimer->bind_int64(2, start); !r) return r;
        if (auto r = claimer->run(); !r) return r;
    }
    const std::int64_t last_id = std::max(carried.last_id, single_int(conn, kLastId).value_or(0));
    if (auto r = state::db::exec(conn, kForgetLastId); !r) return r;
    auto set_last = state::db::Statement::prepare(conn, kSetLastId);
    if (!set_last) return std::unexpected(set_last.error());
    if (auto r = set_last->bind_int64(1, last_id); !r) return r;
    if (auto r = set_last->run(); !r) return r;
    return tx->commit();
}

// The new spool holds what it was given and reads sound, before it takes the damaged one's
// place.
std::expected<void, DbError> verify(const Connection& fresh, std::size_t rows_at_least) {
    const auto count = single_int(fresh, kCountRows);
    if (!count || *count < static_cast<std::int64_t>(rows_at_least))
        return std::unexpected(DbError{SQLITE_CORRUPT, "the rebuilt spool lacks rows"});
    if (auto walked = inner::walk_table(fresh, inner::Damage::Fail); !walked)
        return std::unexpected(walked.error());
    return {};
}

void remove_with_journals(const fs::path& file) {
    std::error_code ec;
    fs::remove(file, ec);
    for (const fs::path& journal : state::db::journal_files(file)) fs::remove(journal, ec);
}

std::string file_name(const fs::path& file) { return ::base::path_text::to_utf8(file.filename()); }

// Rebuilds the spool in its own file: a copy of the damaged file is kept aside, then the file's
// content is replaced, in one commit, by a sound spool holding what it yields. Connections open
// on it (a running poll's, its listener's) go on with the fresh content, and nothing is
// committed to the file between reading it and replacing it. The number of rows carried.
std::expected<std::int64_t, DbError> rebuild_in_place(const fs::path& spool, std::int64_t stamp) {
    auto dest = state::db::open(spool);
    if (!dest) return std::unexpected(dest.error());
    std::int64_t count = 0;
    const fs::path aside = state::db::aside_name(spool, stamp);
    bool copied = false;
    auto replaced = state::db::replace_content(
        *dest, inner::make_schema_current,
        [&](const Connection& fresh) -> std::expected<void, DbError> {
            auto reader = state::db::open(spool);
            if (!reader) return std::unexpected(reader.error());
            if (auto made = state::db::copy_to(*reader, aside); !made) return made;
            copied = true;
            const Carried carried = gather(&*reader, aside);
            count = static_cast<std::int64_t>(carried.rows.size());
            if (auto r = put_carried(fresh, carried, file_name(aside)); !r) return r;
            return verify(fresh, carried.rows.size());
        });
    // A copy this rebuild made is its own: nothing is left of a rebuild that did not happen.
    if (!replaced) {
        if (copied || fs::exists(aside)) remove_with_journals(aside);
        return std::unexpected(replaced.error());
    }
    return count;
}

// For a file that is no database at all: a fresh spool is made under a name of its own with
// what the file's pages yield, checked, and only then does the damaged file go aside and the
// fresh one take its name. A spool a sender made at the name meanwhile takes the rows instead.
std::expected<std::int64_t, std::string> rebuild_beside(std::string_view id, const fs::path& base,
                                                        const fs::path& spool, std::int64_t stamp) {
    const fs::path fresh_file =
        spool.parent_path() / ::base::path_text::from_utf8(fmt::format(
                                  ".spool.db.rebuild-{}", platform::this_process::pid()));
    remove_with_journals(fresh_file);
    const fs::path aside = state::db::aside_name(spool, stamp);
    Carried carried;
    if (auto old = state::db::open(spool))
        carried = gather(&*old, spool);
    else
        carried = gather(nullptr, spool);
    {
        auto fresh = state::db::open_prepared(fresh_file, inner::make_schema_current);
        auto made = fresh ? put_carried(*fresh, carried, file_name(aside))
                          : std::expected<void, DbError>(std::unexpected(fresh.error()));
        if (made) made = verify(*fresh, carried.rows.size());
        if (!made) {
            remove_with_journals(fresh_file);
            return std::unexpected(made.error().message);
        }
    }  // closed: its journal is folded in, so the one file is the whole spool
    auto moved = state::db::move_aside(spool, stamp);
    if (!moved) {
        remove_with_journals(fresh_file);
        return std::unexpected(moved.error());
    }
    std::error_code ec;
    fs::create_hard_link(fresh_file, spool, ec);  // never over a spool a sender placed
    remove_with_journals(fresh_file);
    if (!ec) return static_cast<std::int64_t>(carried.rows.size());
    auto conn = open_spool(id, base);
    if (!conn) return std::unexpected(conn.error().message);
    if (auto r = put_carried(*conn, carried, file_name(*moved)); !r)
        return std::unexpected(r.error().message);
    return static_cast<std::int64_t>(carried.rows.size());
}

// The spool file of `id`, refused when the id or a link would lead elsewhere.
std::expected<fs::path, std::string> spool_file_of(std::string_view id, const fs::path& base) {
    if (!inner::is_single_folder_name(id))
        return std::unexpected(inner::invalid_id_error(id).message);
    const fs::path folder = base / ::base::path_text::from_utf8(id);
    if (state::zibery::is_linked_folder(folder))
        return std::unexpected("perch folder " + ::base::path_text::to_utf8(folder) +
                               " is a symbolic link");
    return state::zibery::PerchFiles{folder}.spool();
}

// The waiting rows of the copy `copy` that the spool `conn` does not hold: neither recorded as
// taken back from it, nor there under their id with the same sender, body and time (a copy a
// rebuild of an older build kept).
std::expected<std::vector<inner::Salvaged>, std::string> not_taken_back(const Connection& conn,
                                                                        const fs::path& copy) {
    Carried carried;
    if (auto old = state::db::open(copy))
        carried = gather(&*old, copy);
    else
        carried = gather(nullptr, copy);
    std::set<std::int64_t> taken;
    const std::string name = file_name(copy);
    if (auto stmt = state::db::Statement::prepare(conn, kAllTakenBack)) {
        while (true) {
            const auto more = stmt->step();
            if (!more) return std::unexpected(more.error().message);
            if (!*more) break;
            if (stmt->column_text(0) == name)
                if (const auto id = stmt->column_int64(1)) taken.insert(*id);
        }
    }
    auto same = state::db::Statement::prepare(conn, kSameRow);
    if (!same) return std::unexpected(same.error().message);
    std::vector<inner::Salvaged> left;
    for (auto& row : carried.rows) {
        if (taken.contains(row.id)) continue;
        same->reset();
        (void)same->bind_int64(1, row.id);
        (void)same->bind_text(2, row.from_id);
        (void)same->bind_text(3, row.body);
        (void)same->bind_int64(4, row.created_at);
        const auto found = same->step();
        if (!found) return std::unexpected(found.error().message);
        if (*found) continue;
        row.delivered = 0;  // its reader's claim belonged to a file long gone
        left.push_back(std::move(row));
    }
    return left;
}

}  // namespace

std::expected<std::int64_t, std::string> rebuild_spool(std::string_view id, const fs::path& base) {
    const auto spool = spool_file_of(id, base);
    if (!spool) return std::unexpected(spool.error());
    // Only damage is rebuilt: a file that cannot be read for a full disk, an I/O error, a lock,
    // permissions or a link may be sound, and is left exactly as it is.
    const auto look = state::db::check_file(*spool, "messages");
    if (look.kind == state::db::FileCheck::Unusable)
        return std::unexpected("the spool cannot be read now, and is left as it is: " + look.what);
    const std::int64_t stamp = base::time::now_epoch_secs_or_stop();
    auto carried = rebuild_in_place(*spool, stamp);
    if (!carried) {
        // Only a file that is no database at all is rebuilt beside: a failure of any other
        // kind (a lock, a full disk) leaves it as it is, for the next repair.
        if (!state::db::is_damage(carried.error()))
            return std::unexpected(state::db::is_busy(carried.error())
                                       ? "the spool is locked by another process: " +
                                             carried.error().message
                                       : carried.error().message);
        auto beside = rebuild_beside(id, base, *spool, stamp);
        if (!beside) return beside;
        carried = *beside;
    }
    if (*carried > 0) touch_has_messages(id);
    return *carried;
}

std::expected<std::vector<KeptCopy>, std::string> kept_copies(std::string_view id,
                                                              const fs::path& base) {
    const auto spool = spool_file_of(id, base);
    if (!spool) return std::unexpected(spool.error());
    std::vector<fs::path> copies;
    std::error_code ec;
    for (fs::directory_iterator it(spool->parent_path(), ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = file_name(it->path());
        if (!name.starts_with(kCopyPrefix) || name.ends_with("-wal") || name.ends_with("-shm"))
            continue;
        if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
        copies.push_back(it->path());
    }
    std::sort(copies.begin(), copies.end());
    std::vector<KeptCopy> found;
    if (copies.empty()) return found;
    auto conn = state::db::open(*spool);
    if (!conn) return std::unexpected(conn.error().message);
    for (const fs::path& copy : copies) {
        auto left = not_taken_back(*conn, copy);
        if (!left) return std::unexpected(left.error());
        if (!left->empty()) found.push_back({copy, static_cast<std::int64_t>(left->size())});
    }
    return found;
}

std::expected<std::int64_t, std::string> carry_back(std::string_view id, const fs::path& base,
                                                    const fs::path& copy) {
    auto conn = open_spool(id, base);
    if (!conn) return std::unexpected(conn.error().message);
    // Decided and written under the write lock: two carries at once take each row once.
    auto tx = state::db::ImmediateTransaction::begin(*conn);
    if (!tx) return std::unexpected(tx.error().message);
    auto left = not_taken_back(*conn, copy);
    if (!left) return std::unexpected(left.error());
    auto insert = state::db::Statement::prepare(*conn, kInsertCarried);
    if (!insert) return std::unexpected(insert.error().message);
    std::vector<std::pair<std::string, std::int64_t>> taken;
    for (const auto& row : *left) {
        if (auto r = insert_row(*conn, *insert, row); !r) return std::unexpected(r.error().message);
        taken.emplace_back(file_name(copy), row.id);
    }
    if (auto r = record_taken_back(*conn, taken); !r) return std::unexpected(r.error().message);
    if (auto r = tx->commit(); !r) return std::unexpected(r.error().message);
    if (!left->empty()) touch_has_messages(id);
    return static_cast<std::int64_t>(left->size());
}

}  // namespace state::spool
