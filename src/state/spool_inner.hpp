#pragma once
// What the spool's files share and no caller sees: the walk over the table, the row as the walk
// reads it. The walk lives in spool_walk.cpp, on its own, so that it can be seen to end.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/db.hpp"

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

}  // namespace state::spool::inner
