// The walk over the spool's table, which must end on any file.
//
// A sound table is read in one pass. A damaged one is read in stretches: when a stretch ends
// on a page SQLite cannot read, the walk probes for the first row past every id it has read
// (a seek, which lands past the damage or fails in it), and goes on from there; then it does
// the same from the other end of the table, downwards, which reaches the rows past a stretch
// that no seek from below gets over. Why it ends:
//   - a resume starts strictly past every id its pass has read (upwards: above the highest;
//     downwards: below the lowest), and counts that id as passed even when nothing can be read
//     there, so the frontier moves at every resume and never comes back;
//   - the probes of one resume are a doubling search then a halving one over 64-bit ids: at
//     most 128 of them;
//   - every row read and every probe spends one step of a budget set by the size of the file
//     (its pages times the most cells a page can hold), so even a b-tree whose pages point at
//     each other in a loop is left once the budget is spent.
// Rows are kept by id, the first reading of each: a damaged b-tree may give one twice, or out
// of order, and readers get them sorted.
#include <sqlite3.h>

#include <limits>
#include <map>
#include <numeric>

#include "platform/stop_signals.hpp"
#include "state/spool_inner.hpp"

namespace state::spool::inner {
namespace {

// A whole number another program stored as a real counts as that number in `delivered` and
// `deferred`, as the writes' own comparisons (delivered = 0) count it. The texts of a
// delivered row are not read: its pages may be large, and nobody shows it again.
#define ZIB_WALK_COLUMNS \
    "SELECT id, "                                                                      \
    "CASE WHEN " ZIB_SPOOL_WHOLE_REAL("delivered") " "                                \
    "THEN CAST(delivered AS INTEGER) ELSE delivered END, "                             \
    "CASE WHEN " ZIB_SPOOL_WHOLE_REAL("deferred") " "                                 \
    "THEN CAST(deferred AS INTEGER) ELSE deferred END, "                               \
    "ttl_seconds, created_at, "                                                        \
    "CASE WHEN delivered > 0 THEN NULL ELSE from_id END, "                             \
    "CASE WHEN delivered > 0 THEN NULL ELSE body END FROM messages "
constexpr const char* kWalkUp = ZIB_WALK_COLUMNS "WHERE id >= ?1 ORDER BY id";
constexpr const char* kWalkDown = ZIB_WALK_COLUMNS "WHERE id <= ?1 ORDER BY id DESC";
#undef ZIB_WALK_COLUMNS
constexpr const char* kProbeUp = "SELECT id FROM messages WHERE id >= ?1 ORDER BY id LIMIT 1";
constexpr const char* kProbeDown =
    "SELECT id FROM messages WHERE id <= ?1 ORDER BY id DESC LIMIT 1";
constexpr const char* kFindById = "SELECT 1 FROM messages WHERE id = ?1";

constexpr std::int64_t kLowest = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kHighest = std::numeric_limits<std::int64_t>::max();

DbError stopped_error() {
    return DbError{SQLITE_INTERRUPT, "stopped while reading past damage in the spool"};
}

std::optional<std::int64_t> pragma_int(const Connection& conn, const char* sql) {
    auto stmt = state::db::Statement::prepare(conn, sql);
    if (!stmt) return std::nullopt;
    const auto row = stmt->step();
    if (!row || !*row) return std::nullopt;
    return stmt->column_int64(0);
}

// One pass over the table, upwards or downwards, with its resumes past damage.
class Pass {
  public:
    Pass(const Connection& conn, bool up, std::int64_t& budget,
         std::map<std::int64_t, Scanned>& rows)
        : conn_(conn), up_(up), budget_(budget), rows_(rows) {}

    // False when the pass met a stretch it could not read; an error for any other failure.
    std::expected<bool, DbError> run(Damage damage) {
        auto scan = state::db::Statement::prepare(conn_, up_ ? kWalkUp : kWalkDown);
        if (!scan) return std::unexpected(scan.error());
        auto probe = state::db::Statement::prepare(conn_, up_ ? kProbeUp : kProbeDown);
        if (!probe) return std::unexpected(probe.error());
        bool sound = true;
        std::int64_t from = up_ ? kLowest : kHighest;
        while (true) {
            auto failed = read_from(*scan, from);
            if (!failed) return std::unexpected(failed.error());
            if (!*failed) return sound;  // read to the end of the table
            if (!state::db::is_damage(**failed) || damage == Damage::Fail)
                return std::unexpected(**failed);
            sound = false;
            if (platform::stop_signals::requested()) return std::unexpected(stopped_error());
            if (frontier_ && *frontier_ == (up_ ? kHighest : kLowest)) return sound;
            auto next = first_readable_past(*probe);
            if (!next) return std::unexpected(next.error());
            if (!*next) return sound;
            from = **next;
            frontier_ = from;  // passed, whether or not anything reads there
        }
    }

  private:
    bool ahead(std::int64_t a, std::int64_t b) const { return up_ ? a > b : a < b; }
    bool spend() { return budget_-- > 0; }

    // Reads rows from `from` on until the end of the table (nothing), a failure (it), or the
    // budget is spent (taken as damage: only a looping b-tree spends it).
    std::expected<std::optional<DbError>, DbError> read_from(state::db::Statement& scan,
                                                             std::int64_t from) {
        scan.reset();
        if (auto r = scan.bind_int64(1, from); !r) return std::unexpected(r.error());
        while (true) {
            if (!spend()) return DbError{SQLITE_CORRUPT, "the spool's table does not end"};
            auto more = scan.step();
            if (!more) return more.error();
            if (!*more) return std::nullopt;
            const auto id = scan.column_int64(0);
            if (!id) continue;  // a rowid is always an integer
            if (!frontier_ || ahead(*id, *frontier_)) frontier_ = *id;
            rows_.try_emplace(
                *id, Scanned{*id, scan.column_int64(1), scan.column_int64(2), scan.column_int64(3),
                             scan.column_int64(4), scan.column_text(5), scan.column_text(6)});
        }
    }

    // What a seek from `at` finds: a row past the frontier (its id), the end of the table
    // (kHighest / kLowest standing for it, with `end` set), or damage (nothing).
    struct Landing {
        bool damaged = true;
        bool end = false;
        std::int64_t id = 0;
    };
    std::expected<Landing, DbError> land(state::db::Statement& probe, std::int64_t at) {
        if (!spend()) return Landing{};
        probe.reset();
        if (auto r = probe.bind_int64(1, at); !r) return std::unexpected(r.error());
        const auto row = probe.step();
        if (!row) {
            if (state::db::is_damage(row.error())) return Landing{};
            return std::unexpected(row.error());
        }
        if (!*row) return Landing{false, true, 0};
        const auto id = probe.column_int64(0);
        // A row behind the frontier (out of order) gets the walk nowhere: as good as damage.
        if (!id || (frontier_ && !ahead(*id, *frontier_))) return Landing{};
        return Landing{false, false, *id};
    }

    // The first row a seek past the frontier can read: seeks further and further ahead until
    // one lands past the damage, then halves the distance back to where the damage ends.
    std::expected<std::optional<std::int64_t>, DbError> first_readable_past(
        state::db::Statement& probe) {
        const std::int64_t limit = up_ ? kHighest : kLowest;
        std::int64_t bad = frontier_.value_or(up_ ? kLowest : kHighest);
        std::optional<std::int64_t> good;
        Landing found;
        for (std::int64_t step = 1;; step = step > kHighest / 2 ? kHighest : step * 2) {
            const std::int64_t at = up_ ? (bad > kHighest - step ? kHighest : bad + step)
                                        : (bad < kLowest + step ? kLowest : bad - step);
            auto landing = land(probe, at);
            if (!landing) return std::unexpected(landing.error());
            if (!landing->damaged) {
                good = at;
                found = *landing;
                break;
            }
            if (budget_ <= 0 || at == limit) return std::nullopt;
            bad = at;
        }
        while (true) {
            const std::int64_t mid = std::midpoint(bad, *good);
            if (mid == bad || mid == *good) break;
            auto landing = land(probe, mid);
            if (!landing) return std::unexpected(landing.error());
            if (landing->damaged) {
                if (budget_ <= 0) break;
                bad = mid;
            } else {
                good = mid;
                found = *landing;
            }
        }
        if (found.end) return std::nullopt;
        return found.id;
    }

    const Connection& conn_;
    bool up_;
    std::int64_t& budget_;
    std::map<std::int64_t, Scanned>& rows_;
    std::optional<std::int64_t> frontier_;  // the farthest id this pass has read or passed
};

}  // namespace

std::expected<Walked, DbError> walk_table(const Connection& conn, Damage damage) {
    // Every cell of a table page takes at least four bytes (its pointer and two varints), so
    // no walk of a file this size meets more rows than this, twice over, probes included.
    const auto pages = pragma_int(conn, "PRAGMA page_count");
    const auto page_size = pragma_int(conn, "PRAGMA page_size");
    std::int64_t budget = 2 * (pages.value_or(0) + 1) * (page_size.value_or(65536) / 4) + 1024;
    std::map<std::int64_t, Scanned> rows;
    Walked walked;
    auto up = Pass(conn, true, budget, rows).run(damage);
    if (!up) return std::unexpected(up.error());
    if (!*up) {
        walked.damaged = true;
        auto down = Pass(conn, false, budget, rows).run(damage);
        if (!down) return std::unexpected(down.error());
        if (rows.empty())
            return std::unexpected(DbError{
                SQLITE_CORRUPT, "the spool's table is damaged: not one of its rows can be read"});
    }
    walked.rows.reserve(rows.size());
    for (auto& [id, row] : rows) walked.rows.push_back(std::move(row));
    return walked;
}

std::expected<std::vector<std::int64_t>, DbError> unreachable_ids(
    const Connection& conn, const std::vector<std::int64_t>& ids) {
    auto find = state::db::Statement::prepare(conn, kFindById);
    if (!find) return std::unexpected(find.error());
    std::vector<std::int64_t> lost;
    for (const std::int64_t id : ids) {
        find->reset();
        if (auto r = find->bind_int64(1, id); !r) return std::unexpected(r.error());
        const auto found = find->step();
        if (!found && !state::db::is_damage(found.error())) return std::unexpected(found.error());
        if (!found || !*found) lost.push_back(id);
    }
    return lost;
}

}  // namespace state::spool::inner
