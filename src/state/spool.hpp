#pragma once
// The per-perch message spool: <base>/<perch id>/spool.db. Every call opens its own
// connection, so any number of processes share one spool through SQLite's locking.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/db.hpp"

namespace state::spool {

namespace fs = std::filesystem;

// The database layer is shared with the registry (state/db.hpp).
using state::db::Connection;
using state::db::DbError;

struct SpoolRow {
    std::int64_t id = 0;
    std::string from_id;
    std::string body;
    std::int64_t created_at = 0;
    bool deferred = false;
    bool operator==(const SpoolRow&) const = default;
};

// One message to keep: its sender (empty when anonymous) and body.
struct NewRow {
    std::string from_id;
    std::string body;
};

// Which waiting rows an operation takes.
enum class Rows { NonDeferred, All };

// Inserts an ordinary row (deferred = 0), then writes the .has-messages marker.
std::expected<void, DbError> spool_message(std::string_view id, std::string_view from,
                                           std::string_view body, const fs::path& base);
// The same with deferred = 1: only the hooks' drain hands it out.
std::expected<void, DbError> spool_message_deferred(std::string_view id, std::string_view from,
                                                    std::string_view body, const fs::path& base);

// Inserts every row of `rows` as an ordinary row, in order, in one transaction (all or none),
// then writes the marker. An empty list succeeds without opening the spool.
std::expected<void, DbError> spool_messages(std::string_view id, const std::vector<NewRow>& rows,
                                            const fs::path& base);

// Showing rows without losing them. A reader claims rows (they stay undelivered but no other
// reader takes them), shows each, and confirms it once shown; a row it could not show is
// released and waits where it was. Claims of a process that has ended are released by the
// next claim or peek, so a reader that dies mid-way loses nothing: at most the row it was
// showing is shown again. A row a process keeps for itself (keep_claimed) is claimed by it
// from the start.

// Inserts one ordinary row already claimed by this process, in one transaction, and returns
// its id: a message this process has taken charge of and shows itself, which no other reader
// takes while it lives. No .has-messages marker: there is nothing for anyone else to take.
// Fails (is_moved) when the file `conn` has open is no longer the spool at its name.
std::expected<std::int64_t, DbError> keep_claimed(const Connection& conn, std::string_view from,
                                                  std::string_view body);
// True for keep_claimed's failure on a spool file moved aside or deleted under its connection.
bool is_moved(const DbError& e);

// Claims the waiting rows (`limit` at most, oldest first) for this process; rows it has
// claimed already are handed out again with them, in their place. A row is claimed by exactly
// one reader however many run at once.
std::expected<std::vector<SpoolRow>, DbError> claim_rows(std::string_view id, const fs::path& base,
                                                         Rows which,
                                                         std::optional<std::size_t> limit);
// Marks one row this process claimed as delivered.
std::expected<void, DbError> confirm_delivered(std::string_view id, std::int64_t row_id,
                                               const fs::path& base);
// Gives rows this process claimed back to the waiting state and writes the marker, as an
// insert does, since they wait again. An empty list succeeds without opening the spool.
std::expected<void, DbError> release_claims(std::string_view id,
                                            const std::vector<std::int64_t>& row_ids,
                                            const fs::path& base);

// claim_rows, take_rows, confirm_delivered and release_claims on a connection the reader
// keeps open (open_spool): a poll holds one for its whole life, so that looking at an idle
// spool opens, creates and deletes nothing. Releasing on a connection writes no marker: a
// caller whose rows may interest a waiting reader writes it (touch_has_messages).
std::expected<std::vector<SpoolRow>, DbError> claim_rows(const Connection& conn, Rows which,
                                                         std::optional<std::size_t> limit);
std::expected<std::vector<SpoolRow>, DbError> take_rows(const Connection& conn, Rows which,
                                                        std::optional<std::size_t> limit);
std::expected<void, DbError> confirm_delivered(const Connection& conn, std::int64_t row_id);
std::expected<void, DbError> release_claims(const Connection& conn,
                                            const std::vector<std::int64_t>& row_ids);
// Gives every row this process holds claimed back to the waiting state: its last act on a
// spool, so that the next reader need not wait to learn that it ended. Rows it noted as shown
// (note_shown) are marked delivered instead.
std::expected<void, DbError> release_all_claims(const Connection& conn);

// The rows this process has shown whose delivery it could not record yet (the spool was
// locked): a note beside the spool (".shown-<pid>" in the perch folder, with this process's
// start token). Whoever frees this process's claims (its own release_all_claims, or the next
// reader once it has ended) marks the noted rows delivered instead of handing them out again.
// An empty list removes the note. The reason when the note cannot be written.
std::expected<void, std::string> note_shown(std::string_view id, const fs::path& base,
                                            const std::vector<std::int64_t>& row_ids);

// Hands out waiting rows (and rows this process claimed) at once, marked delivered in one
// immediate transaction, oldest first, `limit` at most. Overlapping calls never hand out one row
// twice; a failure hands out nothing.
std::expected<std::vector<SpoolRow>, DbError> take_rows(std::string_view id, const fs::path& base,
                                                        Rows which,
                                                        std::optional<std::size_t> limit);

// Every waiting row, deferred included, oldest first; marks nothing.
std::expected<std::vector<SpoolRow>, DbError> peek_all(std::string_view id, const fs::path& base);
// Marks the listed rows delivered in one immediate transaction (all or none) and returns the
// ids this call marked, in list order: a row already delivered or claimed by another reader is
// left out, so parallel readers know which rows are theirs to show. An empty list succeeds
// without opening the spool.
std::expected<std::vector<std::int64_t>, DbError> mark_delivered(
    std::string_view id, const std::vector<std::int64_t>& row_ids, const fs::path& base);
// Undelivered, unexpired rows (claimed ones included, since they may yet come back),
// deferred included / non-deferred only. Deletes nothing.
std::expected<std::int64_t, DbError> pending_count(std::string_view id, const fs::path& base);
std::expected<std::int64_t, DbError> pending_count_non_deferred(std::string_view id,
                                                                const fs::path& base);
// pending_count of the spool file `spool_file` as it is: no folder, file or schema is made,
// no row changed; 0 when there is no file.
std::expected<std::int64_t, DbError> pending_count_in(const fs::path& spool_file);

// A number that changes whenever another connection (of any process) commits a change to the
// spool, and only then: a reader holding `conn` asks it before claiming, which reads no row
// and writes nothing.
std::expected<std::int64_t, DbError> data_version(const Connection& conn);

// The spool of a long-running reader (a poll, the spine), kept open for the reader's life, and
// what the reader last saw of it: looking at an idle spool then reads no row and opens,
// creates, deletes or writes no file.
class HeldSpool {
  public:
    HeldSpool(std::string id, fs::path base) : id_(std::move(id)), base_(std::move(base)) {}
    // The connection, opened on first use, after close(), and when the file it had open is no
    // longer the spool at its name; the error when it cannot be.
    std::expected<const Connection*, DbError> connection();
    // True when no other connection committed a change since the version last marked seen:
    // a look would find what the last one found. Reads the version for seen().
    bool unchanged();
    // What the last unchanged() read has been looked at.
    void seen() { seen_ = current_; }
    // Drops the connection (after a failure: the file may have been replaced under it).
    void close();

  private:
    std::string id_;
    fs::path base_;
    std::optional<Connection> conn_;
    // Prepared once: asking costs one step. Declared after the connection, so that it goes
    // first.
    std::optional<state::db::Statement> version_;
    std::optional<std::int64_t> current_;
    std::optional<std::int64_t> seen_;
};

// Delivered rows are needed for nothing once shown: a spool keeps the newest of them (the
// perch's recent history, as a drain leaves it) and removes the rest, a batch at a time, so that
// what a read costs stays flat over a perch's life.
inline constexpr std::size_t kKeptDelivered = 100;
inline constexpr std::size_t kRemoveBatch = 500;
// Removes at most `batch` delivered rows older than the newest kKeptDelivered ones, oldest
// first, in one short transaction (its write lock waited for as `conn`'s busy time-out says).
// Waiting and claimed rows are never touched. Returns how many it removed: `batch` when more
// may be left.
std::expected<std::size_t, DbError> remove_delivered(const Connection& conn,
                                                     std::size_t batch = kRemoveBatch);

// Refuses an id that is not a single folder name. Creates the perch folder when missing,
// opens spool.db, applies WAL, the busy time-out and the schema with its migrations.
std::expected<Connection, DbError> open_spool(std::string_view id, const fs::path& base);
// Rebuilds the damaged spool of `id` in its own file: a copy of the damaged file is kept aside
// (spool.db.damaged-<seconds>, with -2, -3 … when that name is taken), then the file's content
// is replaced, in one commit, by a sound spool holding every undelivered row it still yields:
// every row SQLite can read, in whatever order its pages hold them, and where the table cannot
// be read through, the rows its pages still hold; each under its own id, claims included, the id
// sequence carried on, the rows recorded as taken back from the copy. Connections open on the
// file go on with the rebuilt spool. A file that is no database at all is rebuilt beside and
// then swapped in (the damaged file moved aside with its journal files). All or nothing: on any
// failure the file stays as it was and no copy is left. A file that cannot be read for what
// surrounds it (a full disk, an I/O error, permissions, a link) is refused and left alone, as is
// one another process holds locked. Returns the number of rows carried.
std::expected<std::int64_t, std::string> rebuild_spool(std::string_view id, const fs::path& base);

// A copy of a damaged spool kept aside by a rebuild (spool.db.damaged-…), and how many of its
// waiting rows the spool does not hold: neither taken back from it, nor there under their id.
struct KeptCopy {
    fs::path file;
    std::int64_t waiting = 0;
};
// The copies kept aside in the perch folder of `id` that hold waiting rows the spool does not.
// Changes nothing.
std::expected<std::vector<KeptCopy>, std::string> kept_copies(std::string_view id,
                                                              const fs::path& base);
// Carries the waiting rows of the copy `copy` that the spool of `id` does not hold into it, in
// one transaction, each under its own id where that is free, and records them as taken back:
// a second carry adds nothing. Returns how many it carried.
std::expected<std::int64_t, std::string> carry_back(std::string_view id, const fs::path& base,
                                                    const fs::path& copy);
// The rows of the spool file `spool_file` that a reader's walk reads but no look-up by id finds
// (rows out of id order in a damaged b-tree): no claim or mark can reach them. Reads only; 0
// when there is no file.
std::expected<std::int64_t, DbError> unreachable_rows(const fs::path& spool_file);

// Writes the empty .has-messages marker (state::zibery::PerchFiles::has_messages) in the perch
// folder after every insert's commit: what a waiting reader watches to learn of a new row at
// once. Failures are ignored.
void touch_has_messages(std::string_view id);

// The text a drain hands out for a row: the body, or "__REPLY_TO__:<from>\n<body>".
std::string render_row(std::string_view from_id, std::string_view body);

// Undelivered rows of the spool file `spool_file` with a value of another type than zib writes
// (another program's rows): readers pass them over, so without a word they would wait forever.
// Reads the file as it is (no schema change, no row changed); 0 when there is no file.
std::expected<std::int64_t, DbError> mistyped_rows(const fs::path& spool_file);

}  // namespace state::spool
