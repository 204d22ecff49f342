// Trimming the history: expired rows deleted, delivered rows beyond the newest kept removed.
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
#include "state/spool.hpp"
#include "state/spool_inner.hpp"
#include "state/zibery.hpp"

namespace state::spool {

using namespace inner;

namespace {

// The newest delivered rows kept (?1: how many to step over before the oldest kept one), and
// the older ones (before ?1, ?2 at most).
constexpr const char* kOldestKept =
    "SELECT id FROM messages WHERE delivered = 1 ORDER BY id DESC LIMIT 1 OFFSET ?1";

constexpr const char* kDeliveredBefore =
    "SELECT id FROM messages WHERE id < ?1 AND delivered = 1 ORDER BY id LIMIT ?2";

constexpr const char* kDeleteDelivered = "DELETE FROM messages WHERE id = ?1 AND delivered = 1";

}  // namespace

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
    return deletes.size() == batch ? batch
                                   : static_cast<std::size_t>(std::count_if(
                                         deletes.begin(), deletes.end(),
                                         [&](std::size_t i) { return writes.changed(i); }));
}

}  // namespace state::spool
