// Keeping rows, and the claims readers hold on them: inserts, claims by id, confirming,
// releasing, the notes of rows shown but not yet marked, and who the claimers are.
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
#include "platform/test_timing.hpp"
#include "platform/this_process.hpp"
#include "state/db.hpp"
#include "state/spool.hpp"
#include "state/spool_inner.hpp"
#include "state/zibery.hpp"

namespace state::spool {

using namespace inner;

namespace {

// How long keeping a message waits for them, opening included: a sender facing a spool that
// another process holds (stopped, or stuck) fails in seconds, saying so.
Clock::duration insert_lock_wait() {
    return platform::test_timing::value(platform::test_timing::Knob::SpoolLockWait,
                                        std::chrono::seconds(5));
}

constexpr const char* kInsertOrdinary =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
    "VALUES (?1, ?2, ?3, ?4, 0)";

constexpr const char* kInsertDeferred =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
    "VALUES (?1, ?2, ?3, ?4, 1)";

// A claimed row holds the negated pid of its reader in `delivered`: older readers, which take
// only rows whose `delivered` is 0, leave it alone too.
constexpr const char* kClaimerStart = "SELECT start FROM claimers WHERE pid = ?1";

constexpr const char* kInsertClaimed =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred, delivered) "
    "VALUES (?1, ?2, ?3, 0, 0, ?4)";

// A reader's note of rows it showed but could not mark (note_shown): this, then its pid.
constexpr char kShownNote[] = ".shown-";

constexpr std::size_t kMaxNoteBytes = 1 << 20;

}  // namespace

namespace inner {

std::int64_t claim_mark() { return -static_cast<std::int64_t>(platform::this_process::pid()); }

}  // namespace inner

namespace {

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

}  // namespace

namespace inner {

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
    const auto text =
        platform::file_io::read_regular_file(note, kMaxNoteBytes, platform::file_io::Links::Refuse);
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

}  // namespace inner

namespace {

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

}  // namespace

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
    const fs::path note =
        base / ::base::path_text::from_utf8(id) /
        ::base::path_text::from_utf8(std::string(kShownNote) + std::to_string(-claim_mark()));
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

}  // namespace state::spool
