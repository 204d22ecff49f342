#include "state/spool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <span>
#include <sstream>

#include "base/time.hpp"
#include "messaging/spool_reader.hpp"
#include "platform/this_process.hpp"
#include "state/db.hpp"
#include "support/raw_sql.hpp"
#ifndef _WIN32
#include "support/sleeper.hpp"
#endif
#include "support/test_support.hpp"
#ifndef _WIN32
#include "support/forked_children_posix.hpp"
#endif

namespace {

namespace fs = std::filesystem;
namespace spool = state::spool;
using testsupport::TempHome;

// A fresh state home; the spool base is its zibery folder, as every caller passes.
class SpoolTest : public ::testing::Test {
  protected:
    TempHome home;
    fs::path base = home.zibery();
    fs::path db_path(const std::string& id) const { return base / id / "spool.db"; }
    std::vector<std::int64_t> delivered(const std::string& id) {
        rawsql::Db db(db_path(id));
        return db.ints("SELECT delivered FROM messages ORDER BY id");
    }
};

template <typename T>
T ok(std::expected<T, spool::DbError> r) {
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    if (!r) throw std::runtime_error("spool call failed: " + r.error().message);
    return std::move(*r);
}

// What a reader that takes rows at once (take_rows) hands on, as texts (render_row): every
// waiting row of `which`, or the oldest one.
std::expected<std::vector<std::string>, spool::DbError> take_texts(std::string_view id,
                                                                   const fs::path& base,
                                                                   spool::Rows which) {
    auto rows = spool::take_rows(id, base, which, std::nullopt);
    if (!rows) return std::unexpected(rows.error());
    std::vector<std::string> texts;
    for (const auto& row : *rows) texts.push_back(spool::render_row(row.from_id, row.body));
    return texts;
}
std::expected<std::vector<std::string>, spool::DbError> drain_all(std::string_view id,
                                                                  const fs::path& base) {
    return take_texts(id, base, spool::Rows::All);
}
std::expected<std::vector<std::string>, spool::DbError> drain_non_deferred(std::string_view id,
                                                                           const fs::path& base) {
    return take_texts(id, base, spool::Rows::NonDeferred);
}
std::expected<std::optional<std::string>, spool::DbError> take_one(std::string_view id,
                                                                   const fs::path& base,
                                                                   spool::Rows which) {
    auto rows = spool::take_rows(id, base, which, 1);
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return std::optional<std::string>();
    return spool::render_row(rows->front().from_id, rows->front().body);
}
std::expected<std::optional<std::string>, spool::DbError> drain_one(std::string_view id,
                                                                    const fs::path& base) {
    return take_one(id, base, spool::Rows::All);
}
std::expected<std::optional<std::string>, spool::DbError> drain_one_non_deferred(
    std::string_view id, const fs::path& base) {
    return take_one(id, base, spool::Rows::NonDeferred);
}
void ok(std::expected<void, spool::DbError> r) { ASSERT_TRUE(r.has_value()) << r.error().message; }

TEST_F(SpoolTest, DrainOneHandsOutOldestAndMarksOnlyIt) {
    ok(spool::spool_message("p", "alice", "first", base));
    ok(spool::spool_message("p", "bob", "second", base));
    EXPECT_EQ(ok(drain_one("p", base)), std::optional<std::string>("__REPLY_TO__:alice\nfirst"));
    EXPECT_EQ(delivered("p"), (std::vector<std::int64_t>{1, 0}));
    EXPECT_EQ(ok(drain_one("p", base)), std::optional<std::string>("__REPLY_TO__:bob\nsecond"));
    EXPECT_EQ(ok(drain_one("p", base)), std::nullopt);
}

TEST_F(SpoolTest, DrainOneTakesDeferredButDrainOneNonDeferredSkipsIt) {
    ok(spool::spool_message_deferred("p", "a", "d1", base));
    ok(spool::spool_message("p", "b", "n1", base));
    ok(spool::spool_message("p", "c", "n2", base));
    EXPECT_EQ(ok(drain_one_non_deferred("p", base)),
              std::optional<std::string>("__REPLY_TO__:b\nn1"));
    EXPECT_EQ(delivered("p"), (std::vector<std::int64_t>{0, 1, 0}));
    EXPECT_EQ(ok(drain_one("p", base)), std::optional<std::string>("__REPLY_TO__:a\nd1"));
    EXPECT_EQ(ok(drain_one_non_deferred("p", base)),
              std::optional<std::string>("__REPLY_TO__:c\nn2"));
    EXPECT_EQ(ok(drain_one_non_deferred("p", base)), std::nullopt);
}

TEST_F(SpoolTest, EmptyMarkBatchTouchesNothing) {
    ok(spool::mark_delivered("nobody", {}, base));
    EXPECT_FALSE(fs::exists(base / "nobody"));

    ok(spool::spool_message("p", "alice", "hello", base));
    ok(spool::mark_delivered("p", {}, base));
    EXPECT_EQ(ok(spool::peek_all("p", base)).size(), 1u);
}

TEST_F(SpoolTest, PeekMarksNothingAndKeepsOrder) {
    ok(spool::spool_message("p", "alice", "hello", base));
    ok(spool::spool_message("p", "bob", "world", base));
    const auto first = ok(spool::peek_all("p", base));
    const auto second = ok(spool::peek_all("p", base));
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first[0].from_id, "alice");
    EXPECT_EQ(first[0].body, "hello");
    EXPECT_EQ(first[1].from_id, "bob");
    EXPECT_EQ(first[1].body, "world");
    EXPECT_LT(first[0].id, first[1].id);
    EXPECT_NEAR(static_cast<double>(first[0].created_at),
                static_cast<double>(base::time::now_epoch_secs_or_stop()), 5.0);
}

TEST_F(SpoolTest, PeekThenMarkBatch) {
    ok(spool::spool_message("p", "alice", "hello", base));
    ok(spool::spool_message("p", "bob", "world", base));
    const auto rows = ok(spool::peek_all("p", base));
    // An unknown id is no error; the result names only the rows this call marked.
    EXPECT_EQ(ok(spool::mark_delivered("p", {rows[0].id, 999}, base)),
              (std::vector<std::int64_t>{rows[0].id}));
    const auto left = ok(spool::peek_all("p", base));
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].from_id, "bob");
}

TEST_F(SpoolTest, DrainAllIncludesDeferredAndKeepsRows) {
    ok(spool::spool_message_deferred("p", "a", "deferred-body", base));
    ok(spool::spool_message("p", "b", "normal-body", base));
    EXPECT_EQ(ok(drain_all("p", base)), (std::vector<std::string>{"__REPLY_TO__:a\ndeferred-body",
                                                                  "__REPLY_TO__:b\nnormal-body"}));
    EXPECT_TRUE(ok(drain_all("p", base)).empty());
    EXPECT_EQ(delivered("p"), (std::vector<std::int64_t>{1, 1}));
}

TEST_F(SpoolTest, DrainNonDeferredLeavesDeferredRows) {
    ok(spool::spool_message("p", "alice", "normal", base));
    ok(spool::spool_message_deferred("p", "bob", "deferred", base));
    EXPECT_EQ(ok(drain_non_deferred("p", base)),
              (std::vector<std::string>{"__REPLY_TO__:alice\nnormal"}));
    const auto left = ok(spool::peek_all("p", base));
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].body, "deferred");

    ok(spool::spool_message_deferred("q", "x", "d1", base));
    ok(spool::spool_message_deferred("q", "x", "d2", base));
    EXPECT_TRUE(ok(drain_non_deferred("q", base)).empty());
    EXPECT_EQ(delivered("q"), (std::vector<std::int64_t>{0, 0}));
}

TEST_F(SpoolTest, DeferredFlagIsStoredAsGiven) {
    ok(spool::spool_message("p", "a", "x", base));
    ok(spool::spool_message_deferred("p", "a", "y", base));
    rawsql::Db db(db_path("p"));
    EXPECT_EQ(db.ints("SELECT deferred FROM messages ORDER BY id"),
              (std::vector<std::int64_t>{0, 1}));
    EXPECT_EQ(db.ints("SELECT ttl_seconds FROM messages ORDER BY id"),
              (std::vector<std::int64_t>{0, 0}));
}

TEST_F(SpoolTest, Counts) {
    ok(spool::spool_message("p", "a", "1", base));
    ok(spool::spool_message("p", "a", "2", base));
    ok(spool::spool_message("p", "a", "3", base));
    EXPECT_EQ(ok(spool::pending_count("p", base)), 3);
    ok(spool::mark_delivered("p", {1}, base));
    EXPECT_EQ(ok(spool::pending_count("p", base)), 2);

    ok(spool::spool_message_deferred("q", "a", "d1", base));
    ok(spool::spool_message_deferred("q", "a", "d2", base));
    ok(spool::spool_message("q", "a", "n", base));
    EXPECT_EQ(ok(spool::pending_count_non_deferred("q", base)), 1);
    EXPECT_EQ(ok(spool::pending_count("q", base)), 3);
}

TEST_F(SpoolTest, RenderedTextsAndBodiesKeepEveryByte) {
    // An empty sender renders as the body alone; a sender of spaces is not empty. Bodies keep
    // their own trailing LF, inner newlines, tags and NUL bytes.
    const std::string with_nul("a\0b", 3);
    ok(spool::spool_message("p", "", "anonymous body", base));
    ok(spool::spool_message("p", " ", "spaced", base));
    ok(spool::spool_message("p", "s", "ends with LF\n", base));
    ok(spool::spool_message("p", "s", "<EVENT type=\"x\">\n\xE2\x9C\x93</EVENT>", base));
    ok(spool::spool_message("p", "s", with_nul, base));
    ok(spool::spool_message("p", "s", "", base));
    EXPECT_EQ(ok(drain_non_deferred("p", base)),
              (std::vector<std::string>{"anonymous body", "__REPLY_TO__: \nspaced",
                                        "__REPLY_TO__:s\nends with LF\n",
                                        "__REPLY_TO__:s\n<EVENT type=\"x\">\n\xE2\x9C\x93</EVENT>",
                                        "__REPLY_TO__:s\n" + with_nul, "__REPLY_TO__:s\n"}));
    EXPECT_EQ(spool::render_row("", "b"), "b");
}

TEST_F(SpoolTest, ReopeningAnExistingSpoolIgnoresTheMigrations) {
    ok(spool::spool_message("p", "a", "x", base));
    ok(spool::open_spool("p", base));
    {
        rawsql::Db db(db_path("p"));
        db.exec(
            "INSERT INTO messages (from_id, body, created_at, delivered, deferred) "
            "VALUES ('raw', 'r', 1, 0, 1)");
        EXPECT_EQ(db.ints("SELECT deferred FROM messages WHERE from_id = 'raw'"),
                  (std::vector<std::int64_t>{1}));
    }
    ok(spool::spool_message("p", "a", "y", base));
    EXPECT_EQ(ok(spool::pending_count("p", base)), 3);
}

TEST_F(SpoolTest, OldSpoolGainsTheMissingColumns) {
    // A spool made before `delivered` and `deferred` existed.
    fs::create_directories(base / "old");
    {
        rawsql::Db db(db_path("old"));
        db.exec(
            "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, "
            "from_id TEXT NOT NULL, body TEXT NOT NULL, created_at INTEGER NOT NULL, "
            "ttl_seconds INTEGER NOT NULL DEFAULT 0)");
        db.exec("INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'old1', 5)");
        db.exec("INSERT INTO messages (from_id, body, created_at) VALUES ('', 'old2', 6)");
    }
    EXPECT_EQ(ok(spool::pending_count_non_deferred("old", base)), 2);
    ok(spool::spool_message_deferred("old", "b", "new", base));
    EXPECT_EQ(ok(drain_non_deferred("old", base)),
              (std::vector<std::string>{"__REPLY_TO__:a\nold1", "old2"}));
    EXPECT_EQ(ok(drain_all("old", base)), (std::vector<std::string>{"__REPLY_TO__:b\nnew"}));

    // A spool that has `delivered` but not yet `deferred`: delivered rows stay delivered.
    fs::create_directories(base / "mid");
    {
        rawsql::Db db(db_path("mid"));
        db.exec(
            "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, "
            "from_id TEXT NOT NULL, body TEXT NOT NULL, created_at INTEGER NOT NULL, "
            "ttl_seconds INTEGER NOT NULL DEFAULT 0, delivered INTEGER NOT NULL DEFAULT 0)");
        db.exec(
            "INSERT INTO messages (from_id, body, created_at, delivered) VALUES ('a', 'done', 5, "
            "1)");
        db.exec(
            "INSERT INTO messages (from_id, body, created_at, delivered) VALUES ('a', 'wait', 6, "
            "0)");
    }
    EXPECT_EQ(ok(drain_non_deferred("mid", base)),
              (std::vector<std::string>{"__REPLY_TO__:a\nwait"}));
}

TEST_F(SpoolTest, ExpiryByLifetime) {
    ok(spool::open_spool("p", base));
    const std::int64_t now = base::time::now_epoch_secs_or_stop();
    {
        rawsql::Db db(db_path("p"));
        auto row = [&](const char* body, std::int64_t age, std::int64_t ttl) {
            db.exec("INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES ('a', '" +
                    std::string(body) + "', " + std::to_string(now - age) + ", " +
                    std::to_string(ttl) + ")");
        };
        row("ends-now", 10, 10);      // created_at + ttl == now: still live
        row("expired", 11, 10);       // one second past its lifetime
        row("zero-ttl", 1000000, 0);  // 0 or below never expires
        row("negative-ttl", 1000000, -5);
    }
    // Counting neither deletes nor counts the expired row ("ends-now" only while the clock
    // has not moved on).
    const auto counted = ok(spool::pending_count("p", base));
    if (base::time::now_epoch_secs_or_stop() == now)
        EXPECT_EQ(counted, 3);
    else
        EXPECT_TRUE(counted == 2 || counted == 3) << counted;
    EXPECT_EQ(rawsql::Db(db_path("p")).ints("SELECT COUNT(*) FROM messages"),
              (std::vector<std::int64_t>{4}));
    // A peek purges it.
    const auto rows = ok(spool::peek_all("p", base));
    std::vector<std::string> bodies;
    for (const auto& r : rows) bodies.push_back(r.body);
    // "ends-now" may have crossed its end while the test ran; the others are fixed.
    bodies.erase(std::remove(bodies.begin(), bodies.end(), "ends-now"), bodies.end());
    EXPECT_EQ(bodies, (std::vector<std::string>{"zero-ttl", "negative-ttl"}));
    EXPECT_TRUE(
        rawsql::Db(db_path("p")).ints("SELECT 1 FROM messages WHERE body = 'expired'").empty());

    // The drains purge as well.
    {
        rawsql::Db db(db_path("p"));
        db.exec(
            "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES ('a', 'gone', 1, "
            "1)");
    }
    for (const auto& text : ok(drain_all("p", base)))
        EXPECT_EQ(text.find("gone"), std::string::npos);
    EXPECT_TRUE(
        rawsql::Db(db_path("p")).ints("SELECT 1 FROM messages WHERE body = 'gone'").empty());
}

// Another program's row whose lifetime is no number (a text in zib's table; nothing at all in a
// table of that program's making) has no lifetime to run out: it is counted as waiting, and
// neither purged nor passed over.
TEST_F(SpoolTest, ALifetimeThatIsNoNumberNeitherExpiresNorHidesTheRow) {
    const std::pair<const char*, const char*> cases[] = {
        {"typed", "'soon'"},
        {"untyped", "NULL"},
    };
    for (const auto& [id, ttl] : cases) {
        if (std::string(id) == "typed") {
            ok(spool::open_spool(id, base));
        } else {
            fs::create_directories(base / id);
        }
        {
            rawsql::Db db(db_path(id));
            if (std::string(id) == "untyped")
                db.exec(
                    "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id, "
                    "body, created_at, ttl_seconds, delivered, deferred)");
            db.exec(
                "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered, "
                "deferred) VALUES ('a', 'kept', 1, " +
                std::string(ttl) + ", 0, 0)");
        }
        EXPECT_EQ(ok(spool::pending_count(id, base)), 1) << id;
        EXPECT_EQ(ok(spool::pending_count_non_deferred(id, base)), 1) << id;
        EXPECT_EQ(ok(spool::peek_all(id, base)).size(), 1u) << id;
        const auto rows = ok(spool::take_rows(id, base, spool::Rows::All, std::nullopt));
        ASSERT_EQ(rows.size(), 1u) << id;
        EXPECT_EQ(rows[0].body, "kept");
        EXPECT_EQ(ok(spool::pending_count(id, base)), 0) << id;
    }
}

// Two rebuilds in one second (doctor --fix run twice, say) keep both copies moved aside, each
// with the rows it held.
TEST_F(SpoolTest, RebuildsInOneSecondKeepEveryCopyMovedAside) {
    const base::time::PinnedClock clock(1'800'000'000);
    for (const char* body : {"one", "two"}) {
        ok(spool::spool_message("p", "a", body, base));
        ASSERT_TRUE(spool::rebuild_spool("p", base).has_value());
    }
    std::vector<std::string> aside;
    for (const auto& entry : fs::directory_iterator(base / "p")) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("spool.db.damaged-") && !name.ends_with("-wal") &&
            !name.ends_with("-shm"))
            aside.push_back(name);
    }
    std::sort(aside.begin(), aside.end());
    ASSERT_EQ(aside, (std::vector<std::string>{"spool.db.damaged-1800000000",
                                               "spool.db.damaged-1800000000-2"}));
    EXPECT_EQ(rawsql::Db(base / "p" / aside[0]).texts("SELECT body FROM messages ORDER BY id"),
              (std::vector<std::string>{"one"}));
    EXPECT_EQ(rawsql::Db(base / "p" / aside[1]).texts("SELECT body FROM messages ORDER BY id"),
              (std::vector<std::string>{"one", "two"}));
}

TEST_F(SpoolTest, FirstOperationCreatesThePerchFolder) {
    const fs::path deep = home.home() / "a" / "b";
    EXPECT_EQ(ok(spool::pending_count("p", deep)), 0);
    EXPECT_TRUE(fs::exists(deep / "p" / "spool.db"));
}

TEST_F(SpoolTest, InsertWritesTheMarker) {
    const fs::path marker = base / "p" / ".has-messages";
    ok(spool::pending_count("p", base));
    EXPECT_FALSE(fs::exists(marker));
    testsupport::write_file(marker, "stale");
    ok(spool::spool_message("p", "a", "x", base));
    ASSERT_TRUE(fs::exists(marker));
    EXPECT_EQ(fs::file_size(marker), 0u);
    fs::remove(marker);
    ok(spool::spool_message_deferred("p", "a", "y", base));
    EXPECT_TRUE(fs::exists(marker));
}

TEST_F(SpoolTest, IdsThatAreNotOneFolderNameAreRefused) {
    for (const std::string& id :
         std::vector<std::string>{"", ".", "..", "../x", "a/b", std::string("a\0b", 3)}) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(spool::spool_message(id, "a", "x", base).has_value());
        EXPECT_FALSE(drain_all(id, base).has_value());
    }
    EXPECT_FALSE(fs::exists(home.home() / "x"));
    EXPECT_FALSE(fs::exists(base / "spool.db"));
}

TEST_F(SpoolTest, NotADatabaseIsAnError) {
    testsupport::write_file(db_path("p"), std::string(4096, 'z'));
    EXPECT_FALSE(spool::spool_message("p", "a", "x", base).has_value());
    EXPECT_FALSE(drain_all("p", base).has_value());
    EXPECT_FALSE(spool::peek_all("p", base).has_value());
    EXPECT_FALSE(fs::exists(base / "p" / ".has-messages"));
}

TEST_F(SpoolTest, FailedMarkHandsOutNothing) {
    ok(spool::spool_message("p", "a", "one", base));
    ok(spool::spool_message("p", "a", "two", base));
    ok(spool::spool_message("p", "a", "three", base));
    {
        rawsql::Db db(db_path("p"));
        db.exec(
            "CREATE TRIGGER refuse BEFORE UPDATE ON messages WHEN NEW.id = 2 "
            "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    }
    EXPECT_FALSE(drain_all("p", base).has_value());
    EXPECT_FALSE(drain_non_deferred("p", base).has_value());
    EXPECT_FALSE(spool::mark_delivered("p", {1, 2, 3}, base).has_value());
    EXPECT_EQ(delivered("p"), (std::vector<std::int64_t>{0, 0, 0}));

    rawsql::Db(db_path("p")).exec("DROP TRIGGER refuse");
    EXPECT_EQ(ok(drain_all("p", base)).size(), 3u);
}

TEST_F(SpoolTest, UnreadableRowIsSkippedByEveryRead) {
    ok(spool::spool_message("p", "a", "good", base));
    rawsql::Db(db_path("p"))
        .exec(
            "INSERT INTO messages (from_id, body, created_at) VALUES ('b', x'00ff', 1)");  // a blob
    ok(spool::spool_message("p", "c", "late", base));
    EXPECT_EQ(ok(spool::peek_all("p", base)).size(), 2u);
    EXPECT_EQ(ok(drain_one("p", base)), std::optional<std::string>("__REPLY_TO__:a\ngood"));
    // An expired row goes, as every read does first.
    rawsql::Db(db_path("p"))
        .exec(
            "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES ('d', 'old', 1, "
            "1)");
    EXPECT_EQ(ok(drain_one("p", base)), std::optional<std::string>("__REPLY_TO__:c\nlate"));
    EXPECT_TRUE(rawsql::Db(db_path("p")).ints("SELECT 1 FROM messages WHERE body = 'old'").empty());
    EXPECT_TRUE(ok(drain_all("p", base)).empty());
    EXPECT_EQ(delivered("p"), (std::vector<std::int64_t>{1, 0, 1}));
}

// A row that cannot be read holds no place under a reader's limit: the rows behind it come.
TEST_F(SpoolTest, AnUnreadableRowHoldsNoPlaceUnderALimit) {
    using Read = std::expected<std::vector<spool::SpoolRow>, spool::DbError> (*)(
        std::string_view, const fs::path&, spool::Rows, std::optional<std::size_t>);
    for (const auto& [name, read] : {std::pair<const char*, Read>{"claim", spool::claim_rows},
                                     std::pair<const char*, Read>{"take", spool::take_rows}}) {
        for (const auto which : {spool::Rows::All, spool::Rows::NonDeferred}) {
            const std::string id = std::string(name) + (which == spool::Rows::All ? "-all" : "");
            ok(spool::spool_message(id, "a", "first", base));
            rawsql::Db(db_path(id))
                .exec("INSERT INTO messages (from_id, body, created_at) VALUES ('b', x'00ff', 1)");
            ok(spool::spool_message(id, "c", "third", base));
            ASSERT_EQ(ok(read(id, base, which, 1)).at(0).body, "first") << id;
            if (std::string(name) == "claim") ok(spool::confirm_delivered(id, 1, base));
            const auto next = ok(read(id, base, which, 1));
            ASSERT_EQ(next.size(), 1u) << id;
            EXPECT_EQ(next[0].body, "third") << id;
        }
    }
}

// Another program's table without column types keeps a real number as a real: a whole one
// counts as that number, as the table's own comparisons (delivered = 0) count it.
TEST_F(SpoolTest, AWholeNumberStoredAsARealCountsAsThatNumber) {
    fs::create_directories(base / "p");
    {
        rawsql::Db db(db_path("p"));
        db.exec(
            "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id, body, "
            "created_at, ttl_seconds, delivered, deferred)");
        db.exec(
            "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered, deferred) "
            "VALUES ('a', 'waits', 5, 0, 0.0, 0), ('b', 'was shown', 5, 0, 1.0, 0), "
            "('c', 'half', 5, 0, 0.5, 0)");
    }
    EXPECT_EQ(ok(spool::pending_count("p", base)), 1);
    const auto taken = ok(spool::take_rows("p", base, spool::Rows::NonDeferred, std::nullopt));
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].body, "waits");
}

#ifndef _WIN32  // fork() children
// Several processes read one spool the way every reader does (messaging::spool_reader: claim,
// show, mark delivered, give back) while others insert into it: every row is shown exactly
// once, none is lost.
TEST_F(SpoolTest, ConcurrentDrainsHandOutEveryRowOnce) {
    constexpr int kInserters = 3;
    constexpr int kPerInserter = 150;
    constexpr int kDrainers = 4;
    ok(spool::open_spool("p", base));
    const fs::path out_dir = home.home() / "out";
    const fs::path stop_file = home.home() / "stop";
    fs::create_directories(out_dir);

    testsupport::ForkedChildren drainers(kDrainers, [&](int d) {
        std::ofstream out(out_dir / ("drain-" + std::to_string(d)));
        auto conn = spool::open_spool("p", base);
        if (!conn) return 3;
        messaging::spool_reader::Reader reader("p", base);
        // The ways readers ask: every row or one at a time, deferred ones or not, shown one by
        // one or all at once.
        const auto which = d % 2 == 0 ? spool::Rows::All : spool::Rows::NonDeferred;
        const std::optional<std::size_t> limit =
            d < 2 ? std::nullopt : std::optional<std::size_t>(1);
        int errors = 0;
        bool last = false;
        while (true) {
            const bool stopping = fs::exists(stop_file);
            std::size_t got = 0;
            const auto show = [&](const spool::SpoolRow& row) {
                out << spool::render_row(row.from_id, row.body) << '\n';
                out.flush();
                ++got;
                return messaging::spool_reader::Verdict::Shown;
            };
            const messaging::spool_reader::Ask ask{.which = which, .limit = limit};
            const auto reading = d == 1
                                     ? reader.show_all(*conn, ask,
                                                       [&](std::span<const spool::SpoolRow> rows) {
                                                           for (const auto& row : rows) show(row);
                                                           return rows.size();
                                                       })
                                     : reader.show_each(*conn, ask, show);
            errors += static_cast<int>(reading.troubles.size());
            if (last && got == 0) {
                if (reader.has_unmarked()) (void)reader.mark_noted(*conn);
                if (!reader.has_unmarked()) break;
            }
            if (stopping) last = true;
        }
        std::ofstream(out_dir / ("errors-" + std::to_string(d))) << errors;
        return 0;
    });
    testsupport::ForkedChildren inserters(kInserters, [&](int i) {
        for (int k = 0; k < kPerInserter; ++k) {
            const std::string body = "m-" + std::to_string(i) + "-" + std::to_string(k);
            // A refused insert stored nothing; try again so the row exists once.
            int tries = 0;
            while (!spool::spool_message("p", "s" + std::to_string(i), body, base)) {
                if (++tries > 20) return 2;
            }
        }
        return 0;
    });
    EXPECT_EQ(inserters.wait(), 0);
    testsupport::write_file(stop_file, "");
    EXPECT_EQ(drainers.wait(), 0);

    std::map<std::string, int> seen;
    for (int d = 0; d < kDrainers; ++d) {
        std::istringstream in(testsupport::read_file(out_dir / ("drain-" + std::to_string(d))));
        std::string sender_line, body;
        while (std::getline(in, sender_line) && std::getline(in, body))
            ++seen[sender_line + "|" + body];
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kInserters * kPerInserter));
    for (int i = 0; i < kInserters; ++i)
        for (int k = 0; k < kPerInserter; ++k) {
            const std::string key = "__REPLY_TO__:s" + std::to_string(i) + "|m-" +
                                    std::to_string(i) + "-" + std::to_string(k);
            EXPECT_EQ(seen[key], 1) << key;
        }
    EXPECT_EQ(ok(spool::pending_count("p", base)), 0);
}
#endif

// Parallel hooks each mark the rows they peeked; only the rows a call really took are its own.
TEST_F(SpoolTest, MarkDeliveredNamesOnlyTheRowsItTook) {
    for (const char* body : {"one", "two", "three"}) ok(spool::spool_message("p", "a", body, base));
    ASSERT_TRUE(ok(drain_one("p", base)).has_value());                           // row 1 gone
    const auto claimed = ok(spool::claim_rows("p", base, spool::Rows::All, 1));  // row 2 held
    ASSERT_EQ(claimed.size(), 1u);
    EXPECT_EQ(ok(spool::mark_delivered("p", {1, 2, 3, 3}, base)), (std::vector<std::int64_t>{3}));
}

TEST_F(SpoolTest, ClaimedRowsAreConfirmedOnceShownOrReleasedInPlace) {
    for (const char* body : {"a", "b", "c"}) ok(spool::spool_message("p", "s", body, base));
    ok(spool::spool_message_deferred("p", "s", "d", base));

    const auto rows = ok(spool::claim_rows("p", base, spool::Rows::NonDeferred, std::nullopt));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_FALSE(rows[0].deferred);
    // Claimed rows belong to their reader: a peek (what every other reader sees) leaves them
    // out, yet they still count as undelivered; the reader itself gets them again, in place.
    const auto peeked = ok(spool::peek_all("p", base));
    ASSERT_EQ(peeked.size(), 1u);
    EXPECT_EQ(peeked[0].body, "d");
    EXPECT_EQ(ok(spool::pending_count("p", base)), 4);
    const auto mine = ok(spool::claim_rows("p", base, spool::Rows::NonDeferred, std::nullopt));
    ASSERT_EQ(mine.size(), 3u);
    EXPECT_EQ(mine[0].id, rows[0].id);

    ok(spool::confirm_delivered("p", rows[0].id, base));
    ok(spool::release_claims("p", {rows[1].id, rows[2].id}, base));
    EXPECT_EQ(ok(spool::pending_count("p", base)), 3);
    // Released rows wait where they were: same ids, same order.
    const auto again = ok(spool::claim_rows("p", base, spool::Rows::NonDeferred, std::nullopt));
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0].id, rows[1].id);
    EXPECT_EQ(again[1].body, "c");
    // Taking hands out the reader's own claims with the waiting rows, oldest first.
    const auto taken = ok(spool::take_rows("p", base, spool::Rows::All, std::nullopt));
    ASSERT_EQ(taken.size(), 3u);
    EXPECT_EQ(taken[0].body, "b");
    EXPECT_EQ(taken[2].body, "d");
    EXPECT_EQ(ok(spool::pending_count("p", base)), 0);
}

// A reader that keeps its connection open learns whether anyone else wrote since it last
// looked, without reading a row: its own claims and confirmations do not count, another
// connection's insert, claim or hand-out does.
TEST_F(SpoolTest, AHeldConnectionSeesOnlyOtherWritersChanges) {
    auto held = ok(spool::open_spool("p", base));
    const auto v0 = ok(spool::data_version(held));
    EXPECT_EQ(ok(spool::data_version(held)), v0);

    ok(spool::spool_message("p", "s", "one", base));
    const auto v1 = ok(spool::data_version(held));
    EXPECT_NE(v1, v0);
    const auto rows = ok(spool::claim_rows(held, spool::Rows::NonDeferred, std::nullopt));
    ASSERT_EQ(rows.size(), 1u);
    ok(spool::confirm_delivered(held, rows[0].id));
    EXPECT_EQ(ok(spool::data_version(held)), v1) << "its own writes";
    EXPECT_TRUE(ok(spool::claim_rows(held, spool::Rows::All, std::nullopt)).empty());

    ok(spool::spool_message_deferred("p", "s", "for the hooks", base));
    const auto v2 = ok(spool::data_version(held));
    EXPECT_NE(v2, v1);
    EXPECT_EQ(ok(drain_all("p", base)).size(), 1u);
    EXPECT_NE(ok(spool::data_version(held)), v2) << "another reader took a row";
    EXPECT_EQ(delivered("p"), (std::vector<std::int64_t>{1, 1}));
}

#ifndef _WIN32  // fork() children
// A reader that dies after claiming loses nothing: its rows come back to the next reader.
TEST_F(SpoolTest, ClaimsOfAnEndedReaderComeBack) {
    for (int i = 0; i < 5; ++i) ok(spool::spool_message("p", "s", std::to_string(i), base));
    testsupport::ForkedChildren reader(1, [&](int) {
        auto rows = spool::claim_rows("p", base, spool::Rows::All, std::nullopt);
        if (!rows || rows->size() != 5) return 1;
        if (!spool::confirm_delivered("p", (*rows)[0].id, base)) return 1;
        return 0;  // dies with rows 2..5 claimed
    });
    ASSERT_EQ(reader.wait(), 0);

    const auto peeked = ok(spool::peek_all("p", base));
    ASSERT_EQ(peeked.size(), 4u);
    const auto rows = ok(spool::claim_rows("p", base, spool::Rows::All, std::nullopt));
    std::vector<std::string> bodies;
    for (const auto& r : rows) bodies.push_back(r.body);
    EXPECT_EQ(bodies, (std::vector<std::string>{"1", "2", "3", "4"}));
}

// A claim is its reader's only while that very process runs: a pid reused by another zib
// process no longer holds it. A claim without the reader's start token (an older build) holds
// while the pid is a running zib process.
TEST_F(SpoolTest, ClaimsAreHeldOnlyByTheVeryReaderThatMadeThem) {
    testsupport::Sleeper reader;  // a running zib process
    const std::int64_t token = std::stoll(reader.start_json());
    ASSERT_GT(token, 0);
    struct Case {
        const char* name;
        std::optional<std::int64_t> recorded_start;
        bool held;
    };
    for (const Case& c :
         {Case{"same process", token, true}, Case{"pid reused since", token - 1, false},
          Case{"older build", std::nullopt, true}}) {
        SCOPED_TRACE(c.name);
        const std::string id =
            std::string("p") + std::to_string(c.held) + (c.recorded_start ? "t" : "n");
        ok(spool::spool_message(id, "s", "m", base));
        {
            rawsql::Db db(db_path(id));
            db.exec("UPDATE messages SET delivered = -" + reader.json());
            if (c.recorded_start)
                db.exec("INSERT INTO claimers (pid, start) VALUES (" + reader.json() + ", " +
                        std::to_string(*c.recorded_start) + ")");
        }
        EXPECT_EQ(ok(spool::claim_rows(id, base, spool::Rows::All, std::nullopt)).size(),
                  c.held ? 0u : 1u);
    }
}

// While another reader lives, what it claimed or kept for itself is nobody else's to hand
// out; what it gives back at its end waits in order for the next reader.
TEST_F(SpoolTest, AnotherLivingReadersRowsAreItsOwn) {
    ok(spool::spool_message("p", "s", "waiting", base));
    int to_child[2], from_child[2];
    ASSERT_EQ(::pipe(to_child), 0);
    ASSERT_EQ(::pipe(from_child), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto conn = spool::open_spool("p", base);
        const bool ok_so_far = conn && spool::claim_rows("p", base, spool::Rows::All, 1) &&
                               spool::keep_claimed(*conn, "k", "kept");
        char c = ok_so_far ? 'y' : 'n';
        (void)!::write(from_child[1], &c, 1);
        (void)!::read(to_child[0], &c, 1);  // until the parent has looked
        ::_exit(spool::release_all_claims(*conn) ? 0 : 1);
    }
    char c = 0;
    ASSERT_EQ(::read(from_child[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    EXPECT_TRUE(ok(spool::claim_rows("p", base, spool::Rows::All, std::nullopt)).empty());
    EXPECT_TRUE(ok(spool::take_rows("p", base, spool::Rows::All, std::nullopt)).empty());
    EXPECT_EQ(ok(spool::pending_count("p", base)), 2);
    (void)!::write(to_child[1], &c, 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) ::close(fd);
    const auto rows = ok(spool::peek_all("p", base));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].body, "waiting");
    EXPECT_EQ(rows[1].from_id, "k");
    EXPECT_EQ(rows[1].body, "kept");
}
#endif

TEST_F(SpoolTest, ABatchOfRowsIsKeptWholeOrNotAtAll) {
    ok(spool::spool_messages("p", {{"a", "one"}, {"", "two"}}, base));
    const auto rows = ok(spool::peek_all("p", base));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].from_id, "");
    EXPECT_EQ(rows[1].body, "two");

    rawsql::Db(db_path("p"))
        .exec(
            "CREATE TRIGGER refuse BEFORE INSERT ON messages WHEN NEW.body = 'bad' "
            "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    EXPECT_FALSE(spool::spool_messages("p", {{"a", "fine"}, {"a", "bad"}}, base).has_value());
    EXPECT_EQ(ok(spool::peek_all("p", base)).size(), 2u);
    ok(spool::spool_messages("nobody", {}, base));
    EXPECT_FALSE(fs::exists(base / "nobody"));
}

#ifndef _WIN32  // fork() children
// Senders racing to perches whose spools do not exist yet all get their row in.
TEST_F(SpoolTest, ConcurrentFirstUsersOfNewSpoolsAllSucceed) {
    constexpr int kProcesses = 6;
    constexpr int kSpools = 100;
    fs::create_directories(base);
    testsupport::ForkedChildren senders(kProcesses, [&](int) {
        int failures = 0;
        for (int i = 0; i < kSpools; ++i)
            if (auto r = spool::spool_message("new-" + std::to_string(i), "s", "m", base); !r) {
                std::fprintf(stderr, "new-%d: %s\n", i, r.error().message.c_str());
                ++failures;
            }
        return failures == 0 ? 0 : 1;
    });
    EXPECT_EQ(senders.wait(), 0);
    for (int i = 0; i < kSpools; ++i)
        EXPECT_EQ(ok(spool::pending_count("new-" + std::to_string(i), base)), kProcesses) << i;
}
#endif

}  // namespace

namespace {

// A spool of `rows` rows of about 1 KB ("m<i> xxxx…"), its journal folded in, then one page in
// the middle of the file overwritten with noise, as a failing disk leaves it.
void damage_middle_page(const fs::path& db, std::size_t page_size = 4096) {
    rawsql::Db(db).exec("PRAGMA wal_checkpoint(TRUNCATE)");
    const auto pages = fs::file_size(db) / page_size;
    std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(pages / 2 * page_size));
    std::string noise(page_size, '\0');
    std::uint32_t x = 2463534242u;
    for (char& c : noise) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = static_cast<char>(x);
    }
    f.write(noise.data(), static_cast<std::streamsize>(noise.size()));
}

std::vector<spool::NewRow> kilobyte_rows(int count) {
    std::vector<spool::NewRow> rows;
    for (int i = 1; i <= count; ++i)
        rows.push_back({"s", "m" + std::to_string(i) + " " + std::string(1000, 'x')});
    return rows;
}

}  // namespace

// One damaged page hides the rows on it, and no others: readers read past it, and a rebuild
// carries every row it can read, with its own id, into a sound spool in the same file.
TEST_F(SpoolTest, ADamagedPageHidesOnlyItsOwnRows) {
    constexpr int kRows = 60;
    ok(spool::spool_messages("p", kilobyte_rows(kRows), base));
    damage_middle_page(db_path("p"));
    ASSERT_TRUE(state::db::file_damage(db_path("p"), "messages").has_value());

    const auto peeked = ok(spool::peek_all("p", base));
    // A few rows in the middle are gone (a page holds at most four); the rest are all there,
    // the last ones included.
    ASSERT_GE(peeked.size(), static_cast<std::size_t>(kRows - 4));
    ASSERT_LT(peeked.size(), static_cast<std::size_t>(kRows));
    EXPECT_EQ(peeked.front().id, 1);
    EXPECT_EQ(peeked.back().id, kRows);
    for (const auto& row : peeked)
        EXPECT_TRUE(row.body.starts_with("m" + std::to_string(row.id) + " ")) << row.id;
    EXPECT_EQ(ok(spool::pending_count("p", base)), static_cast<std::int64_t>(peeked.size()));

    // The readers' own claims and hand-outs go past it too.
    const auto claimed = ok(spool::claim_rows("p", base, spool::Rows::All, std::nullopt));
    EXPECT_EQ(claimed.size(), peeked.size());
    ok(spool::release_claims("p", {claimed[0].id, claimed.back().id}, base));

    const auto rebuilt = spool::rebuild_spool("p", base);
    ASSERT_TRUE(rebuilt) << rebuilt.error();
    EXPECT_EQ(*rebuilt, static_cast<std::int64_t>(peeked.size()));
    EXPECT_FALSE(state::db::file_damage(db_path("p"), "messages").has_value());
    EXPECT_EQ(ok(spool::peek_all("p", base)).size(), 2u);  // the rest stay claimed by this reader
    const auto again = ok(spool::claim_rows("p", base, spool::Rows::All, std::nullopt));
    ASSERT_EQ(again.size(), peeked.size());
    for (std::size_t i = 0; i < again.size(); ++i) {
        EXPECT_EQ(again[i].id, peeked[i].id);
        EXPECT_EQ(again[i].body, peeked[i].body);
    }
    // Ids go on from the last one the damaged spool gave.
    ok(spool::spool_message("p", "s", "new", base));
    EXPECT_EQ(ok(spool::peek_all("p", base)).back().id, kRows + 1);
    int aside = 0;
    for (const auto& entry : fs::directory_iterator(base / "p"))
        aside += entry.path().filename().string().starts_with("spool.db.damaged-");
    EXPECT_EQ(aside, 1);
}

#ifndef _WIN32  // Windows moves no database file that is open
// A spool moved aside or deleted under a long-lived reader: nothing more is kept in the file it
// had open, and its next look goes to the spool at the name.
TEST_F(SpoolTest, AHeldSpoolMovedAwayIsLeftForTheOneAtItsName) {
    for (const bool deleted : {false, true}) {
        const std::string id = deleted ? "deleted" : "moved";
        spool::HeldSpool held(id, base);
        const auto* conn = ok(held.connection());
        ok(spool::keep_claimed(*conn, "s", "kept"));
        if (deleted) {
            fs::remove(db_path(id));
            for (const auto& journal : state::db::journal_files(db_path(id))) fs::remove(journal);
        } else {
            ASSERT_TRUE(state::db::move_aside(db_path(id), 1));
        }
        const auto refused = spool::keep_claimed(*conn, "s", "late");
        ASSERT_FALSE(refused) << id;
        EXPECT_TRUE(spool::is_moved(refused.error())) << refused.error().message;
        conn = ok(held.connection());
        ok(spool::keep_claimed(*conn, "s", "late"));
        EXPECT_EQ(rawsql::Db(db_path(id)).texts("SELECT body FROM messages"),
                  std::vector<std::string>{"late"})
            << id;
    }
}
#endif

// Delivered rows past the newest few go, a batch at a time, oldest first; rows that wait or are
// claimed stay, and ids go on from the last one given.
TEST_F(SpoolTest, DeliveredRowsBeyondTheNewestAreRemovedInBatches) {
    constexpr std::size_t kDelivered = spool::kKeptDelivered + 250;
    std::vector<spool::NewRow> rows;
    for (std::size_t i = 0; i < kDelivered; ++i) rows.push_back({"s", "old" + std::to_string(i)});
    ok(spool::spool_messages("p", rows, base));
    ok(spool::spool_message_deferred("p", "s", "deferred, waiting", base));
    ok(spool::spool_messages("p", {{"s", "waiting"}}, base));
    EXPECT_EQ(ok(drain_non_deferred("p", base)).size(), kDelivered + 1);
    const auto conn = ok(spool::open_spool("p", base));
    const std::int64_t claimed = ok(spool::keep_claimed(conn, "s", "claimed"));
    ok(spool::spool_message("p", "s", "late", base));

    EXPECT_EQ(ok(spool::remove_delivered(conn, 100)), 100u);
    EXPECT_EQ(ok(spool::remove_delivered(conn, 200)), 151u);  // the 250 older + "waiting", less 100
    EXPECT_EQ(ok(spool::remove_delivered(conn, 200)), 0u);
    rawsql::Db db(db_path("p"));
    EXPECT_EQ(db.ints("SELECT COUNT(*) FROM messages WHERE delivered = 1"),
              std::vector<std::int64_t>{static_cast<std::int64_t>(spool::kKeptDelivered)});
    // The newest delivered rows stay, the oldest went.
    EXPECT_EQ(
        db.texts("SELECT body FROM messages WHERE delivered = 1 ORDER BY id LIMIT 1"),
        std::vector<std::string>{"old" + std::to_string(kDelivered - spool::kKeptDelivered + 1)});
    const auto left = ok(spool::peek_all("p", base));
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].body, "deferred, waiting");
    EXPECT_EQ(left[1].body, "late");
    EXPECT_EQ(db.ints("SELECT delivered FROM messages WHERE id = " + std::to_string(claimed)),
              std::vector<std::int64_t>{-static_cast<std::int64_t>(platform::this_process::pid())});
    ok(spool::spool_message("p", "s", "next", base));
    EXPECT_EQ(ok(spool::peek_all("p", base)).back().id, left.back().id + 1);
}
