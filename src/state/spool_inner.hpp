#pragma once
// What the spool's files share and no caller sees: the walk over the table, the row as the walk
// reads it. The walk lives in spool_walk.cpp, on its own, so that it can be seen to end.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/db.hpp"
#include "state/spool.hpp"

// SQL true when `column` holds a whole number stored as a real, which the readers count as that
// number (another program's table may lack zib's column types).
#define ZIB_SPOOL_WHOLE_REAL(column) \
    "typeof(" column ") = 'real' AND " column " = CAST(" column " AS INTEGER)"

namespace state::spool::inner {

namespace fs = std::filesystem;
using state::db::Connection;
using state::db::DbError;

// The id names one folder: anything that would lead the path elsewhere is refused before a
// path is built from it.
bool is_single_folder_name(std::string_view id);
DbError invalid_id_error(std::string_view id);
// Makes a spool's schema current: its tables made, older ones migrated.
std::expected<void, DbError> make_schema_current(const Connection& conn);

// The start token of each process that holds claims, so that a claim is known to be its
// reader's exactly even once the reader's pid is reused.
inline constexpr const char* kRecordClaimer =
    "INSERT OR REPLACE INTO claimers (pid, start) VALUES (?1, ?2)";

// One row as the walk reads it: its id, the columns a reader judges it by (nothing where a
// value is not an integer), and the texts of a row not yet delivered (nothing where they are
// not texts, and for delivered rows, whose texts nobody needs).
struct Scanned {
    std::int64_t id = 0;
    std::optional<std::int64_t> delivered, deferred, ttl, created_at;
    std::optional<std::string> from_id, body;

    bool waiting() const { return delivered && *delivered <= 0; }
    bool expired(std::int64_t now) const {
        return ttl && created_at && *ttl > 0 && *created_at + *ttl < now;
    }
};

// Whether a stretch of the table that cannot be read is stepped over or ends the walk.
enum class Damage { StepOver, Fail };

// What a walk read: every row it could, by ascending id, each id once; and whether it met a
// stretch it could not read.
struct Walked {
    std::vector<Scanned> rows;
    bool damaged = false;
};

// Reads every row of `messages` that SQLite can still read, in whatever order the file's pages
// give them (a damaged file may hold rows out of id order), and sorts them by id. A stretch
// that cannot be read is stepped over (Damage::Fail: its error ends the walk): the walk goes on
// from the first row past it, from both ends of the table. The walk always ends: every step
// reads a row or probes an id past every id read so far, and their number is bounded by what
// the file's pages can hold. A table none of whose rows can be read (its root page damaged)
// is an error, as is a stop request (platform::stop_signals) met while stepping over damage.
std::expected<Walked, DbError> walk_table(const Connection& conn, Damage damage);

// The ids among `ids` (rows the walk read) that a look-up by id cannot find: in a file whose
// b-tree is out of id order, no write by id reaches them.
std::expected<std::vector<std::int64_t>, DbError> unreachable_ids(
    const Connection& conn, const std::vector<std::int64_t>& ids);

// A row found on a page of a spool file by its bytes alone (spool_salvage.cpp).
struct Salvaged {
    std::int64_t id = 0;
    std::string from_id, body;
    std::int64_t created_at = 0, ttl = 0, delivered = 0, deferred = 0;
};
// Every cell of a message's shape on the pages of `file` that are not free: those a sound leaf
// header names, and on a page whose header is damaged, those its bytes still hold. A row may be
// found twice (a stale copy beside the live one). Reads the file only; nothing when it cannot.
std::vector<Salvaged> salvage_pages(const fs::path& file);

// --- What the readers, keeping and trimming share (spool_read.cpp, spool_keep.cpp). ---

// A row's lifetime is judged only when both its numbers are whole numbers, as zib writes them:
// another program's row with a text there is kept (and counted) rather than taken for expired.
inline constexpr const char* kDeleteExpired =
    "DELETE FROM messages WHERE id = ?1 AND typeof(ttl_seconds) = 'integer' AND "
    "typeof(created_at) = 'integer' AND ttl_seconds > 0 AND created_at + ttl_seconds < ?2";

inline constexpr const char* kForgetClaimer = "DELETE FROM claimers WHERE pid = ?1";

// Only a row still waiting is taken: the reader whose update changed it is the one that hands
// it out, so two overlapping readers never hand out one row twice.
inline constexpr const char* kClaim =
    "UPDATE messages SET delivered = ?2 WHERE id = ?1 AND delivered = 0";

inline constexpr const char* kTake =
    "UPDATE messages SET delivered = ?2 WHERE id = ?1 AND (delivered = 0 OR delivered = ?3)";

inline constexpr const char* kConfirm =
    "UPDATE messages SET delivered = 1 WHERE id = ?1 AND delivered = ?2";

inline constexpr const char* kRelease =
    "UPDATE messages SET delivered = 0 WHERE id = ?1 AND delivered = ?2";

using Clock = std::chrono::steady_clock;

// Takes one row of a walk; false ends the walk.
using Visit = std::function<std::expected<bool, DbError>(const Scanned&)>;

// Writes by row id, decided on what a walk read. A write transaction must read no damaged page
// (SQLite gives up the whole transaction once it met one), so the table is read first, outside
// it, and each write names its row and says again what it expects of it.
class Writes {
  public:
    // Runs `sql` with `params` (bound as ?1, ?2, ...); returns its index, for changed().
    std::size_t add(const char* sql, std::vector<std::int64_t> params) {
        ops_.push_back({sql, std::move(params)});
        return ops_.size() - 1;
    }
    bool empty() const { return ops_.empty(); }
    // Whether the write `index` changed a row.
    bool changed(std::size_t index) const { return index < changed_.size() && changed_[index]; }
    // The failure that left the write `index` undone, if one did.
    const std::optional<DbError>& failure(std::size_t index) const { return failed_.at(index); }

    // All in one immediate transaction. Should a write there meet a damaged page, each write is
    // done on its own instead, and those that meet one are left undone; a failure of another
    // kind then ends them there, the ones done staying done. Each write left undone keeps the
    // failure that did it (failure()).
    std::expected<void, DbError> run(const Connection& conn) {
        changed_.assign(ops_.size(), false);
        failed_.assign(ops_.size(), std::nullopt);
        if (ops_.empty()) return {};
        {
            auto together = run_in_one(conn);
            if (together) return {};
            if (!state::db::is_damage(together.error())) return together;
        }
        changed_.assign(ops_.size(), false);
        std::map<const char*, state::db::Statement> prepared;
        for (std::size_t i = 0; i < ops_.size(); ++i) {
            auto done = run_one(conn, prepared, i);
            if (done) continue;
            const bool damage = state::db::is_damage(done.error());
            for (std::size_t k = i; k < (damage ? i + 1 : ops_.size()); ++k)
                failed_[k] = done.error();
            if (!damage) return {};
        }
        return {};
    }

  private:
    struct Op {
        const char* sql;
        std::vector<std::int64_t> params;
    };

    std::expected<void, DbError> run_one(const Connection& conn,
                                         std::map<const char*, state::db::Statement>& prepared,
                                         std::size_t i) {
        const Op& op = ops_[i];
        auto it = prepared.find(op.sql);
        if (it == prepared.end()) {
            auto stmt = state::db::Statement::prepare(conn, op.sql);
            if (!stmt) return std::unexpected(stmt.error());
            it = prepared.emplace(op.sql, std::move(*stmt)).first;
        }
        it->second.reset();
        for (std::size_t k = 0; k < op.params.size(); ++k)
            if (auto r = it->second.bind_int64(static_cast<int>(k + 1), op.params[k]); !r) return r;
        if (auto r = it->second.run(); !r) return r;
        changed_[i] = state::db::changes(conn) > 0;
        return {};
    }

    std::expected<void, DbError> run_in_one(const Connection& conn) {
        auto tx = state::db::ImmediateTransaction::begin(conn);
        if (!tx) return std::unexpected(tx.error());
        std::map<const char*, state::db::Statement> prepared;
        for (std::size_t i = 0; i < ops_.size(); ++i)
            if (auto r = run_one(conn, prepared, i); !r) return r;
        prepared.clear();
        return tx->commit();
    }

    std::vector<Op> ops_;
    std::vector<bool> changed_;
    std::vector<std::optional<DbError>> failed_;
};

// What one walk of the table tells a reader: the rows it may want (oldest first), the claims of
// readers that have ended, and the expired rows. Reading it holds no lock.
struct Survey {
    std::vector<std::int64_t> expired;
    // Claims of ended readers: the claim, the rows it holds, the rows it noted as shown, the
    // note.
    struct Dead {
        std::int64_t mark = 0;
        std::vector<std::int64_t> rows, shown;
        fs::path note;
    };
    std::vector<Dead> dead;
    std::vector<std::int64_t> idle_claimers;  // readers that hold no claim
    std::vector<std::int64_t> own;            // rows this process holds claimed
    std::vector<Scanned> wanted;              // rows `wanted` names, once the dead are freed
};

enum class BadRow { Skip, Fail };

// The claim mark of this process: its pid, negated, in `delivered`.
std::int64_t claim_mark();
// Opens the spool of `id`, made when missing, waiting for locks until `give_up` at the most.
std::expected<Connection, DbError> open_spool_until(std::string_view id, const fs::path& base,
                                                    Clock::time_point give_up);
// Whether the reader `pid` that holds claims still runs.
bool claimer_lives(const Connection& conn, std::int64_t pid);
// Hands every row of the table SQLite can read to `visit` in ascending id, until it says stop.
std::expected<void, DbError> walk_rows(const Connection& conn, const Visit& visit,
                                       Damage damage = Damage::StepOver);
// The row a reader shows, from what the walk read of it; nothing when its values do not read
// as their types.
std::optional<SpoolRow> shown_row(const Scanned& row);
// The note of the reader `pid` (note_shown) in the perch folder of the spool `conn` has open.
fs::path shown_note_path(const Connection& conn, std::int64_t pid);
// The rows the note at `note` names, when it is the note of the process with start token
// `start`; none otherwise.
std::vector<std::int64_t> read_shown_note(const fs::path& note, std::optional<std::int64_t> start);
// The start token the claimers table holds for `pid`; nothing when it has none.
std::optional<std::int64_t> claimer_start(const Connection& conn, std::int64_t pid);
std::optional<std::int64_t> own_start();
// Notes this process as a claimer, with its start token, inside the caller's transaction.
std::expected<void, DbError> record_claimer(const Connection& conn);
// Removes notes whose rows are settled (their writes are committed).
void remove_notes(const std::vector<fs::path>& notes);
std::expected<Survey, DbError> survey(const Connection& conn, Rows which,
                                      std::optional<std::size_t> limit,
                                      Damage damage = Damage::StepOver);
void add_settling(Writes& writes, const Survey& found, std::int64_t now);
std::vector<fs::path> notes_of(const Survey& found);
// Frees the claims of ended readers and deletes expired rows, when there is any of that to do.
std::expected<void, DbError> settle(const Connection& conn);

}  // namespace state::spool::inner
