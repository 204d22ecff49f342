#pragma once
// Damage that leaves a spool readable but not writable, as a stray write to its header does.
#include <filesystem>
#include <fstream>

#include "support/raw_sql.hpp"

namespace spooldamage {

// Gives the spool file `db` (no connection open on it) free pages, folds its journal into it,
// then sets the header field that only an auto-vacuum file has (the largest root page, at
// offset 52) to 1: every row still reads, and every write fails as "malformed".
inline void make_unwritable(const std::filesystem::path& db) {
    {
        rawsql::Db d(db);
        d.exec("CREATE TABLE filler (x BLOB)");
        d.exec(
            "INSERT INTO filler WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
            "WHERE i < 20) SELECT zeroblob(3000) FROM n");
        d.exec("DROP TABLE filler");
        d.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(52);
    const char one[4] = {0, 0, 0, 1};
    f.write(one, sizeof one);
}

}  // namespace spooldamage
