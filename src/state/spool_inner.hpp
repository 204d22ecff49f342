#pragma once
// What the spool's files share and no caller sees: the walk over the table, the row as the walk
// reads it. The walk lives in spool_walk.cpp, on its own, so that it can be seen to end.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "state/db.hpp"

namespace state::spool::inner {

using state::db::Connection;
using state::db::DbError;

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

}  // namespace state::spool::inner
