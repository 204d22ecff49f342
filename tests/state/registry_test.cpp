/*
 * Tests the registry: an agents table in a .registry file inside a given folder, mapping an agent
 * id to an address, the registering pid, a start token and a start time. Each test gets a fresh
 * temporary home through the RegistryTest fixture and calls the registry functions with that
 * folder. It checks results both through the API and through raw SQL on the same file. Together
 * the tests fix when the file is created, how rows are replaced, how stored values that are not
 * valid pids read back, and how a corrupt file or an older table shape is handled.
 */
#include "state/registry.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "platform/this_process.hpp"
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
namespace registry = state::registry;

// Members initialise in declaration order, so dir is taken from home after the temporary home
// exists; SetUp creates the folder because the registry will not create a missing one.
class RegistryTest : public ::testing::Test {
  protected:
    testsupport::TempHome home;
    fs::path dir = home.zibery();
    void SetUp() override { fs::create_directories(dir); }
    // Opens the same file directly, so tests can read or plant rows beneath the registry API.
    rawsql::Db raw() { return rawsql::Db(dir / ".registry"); }
    // The pid expected on every row this process registers.
    std::uint32_t self = platform::this_process::pid();
};

// A lookup alone creates the file and table; the count query proves the table exists and is empty.
TEST_F(RegistryTest, FirstLookupCreatesAnEmptyTable) {
    EXPECT_EQ(registry::lookup_address("a", dir), std::nullopt);
    ASSERT_TRUE(fs::exists(dir / ".registry"));
    EXPECT_EQ(raw().ints("SELECT COUNT(*) FROM agents"), (std::vector<std::int64_t>{0}));
    EXPECT_EQ(registry::lookup_pid("a", dir), std::nullopt);
}

// No call creates a missing folder: the lookup answers nothing and register fails.
TEST_F(RegistryTest, MissingFolderIsNotCreated) {
    const fs::path gone = home.home() / "nowhere";
    EXPECT_EQ(registry::lookup_address("a", gone), std::nullopt);
    EXPECT_FALSE(registry::register_address("a", "127.0.0.1:1", gone));
    EXPECT_FALSE(fs::exists(gone));
}

TEST_F(RegistryTest, RegisterThenLookUp) {
    ASSERT_TRUE(registry::register_address("a", "127.0.0.1:50123", dir));
    EXPECT_EQ(registry::lookup_address("a", dir), "127.0.0.1:50123");
    EXPECT_EQ(registry::lookup_pid("a", dir), self);
    // started is stored as text: year-month-day hour:minute:second followed by a Pacific time zone
    // label.
    const auto started = raw().texts("SELECT started FROM agents WHERE id = 'a'");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_TRUE(
        std::regex_match(started[0], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (PST|PDT|PT))")))
        << started[0];
}

// The id is the key, so the second registration overwrites and a single row remains.
TEST_F(RegistryTest, RegisteringAgainReplacesTheRow) {
    ASSERT_TRUE(registry::register_address("a", "127.0.0.1:1000", dir));
    ASSERT_TRUE(registry::register_address("a", "127.0.0.1:2000", dir));
    EXPECT_EQ(raw().texts("SELECT address FROM agents WHERE id = 'a'"),
              (std::vector<std::string>{"127.0.0.1:2000"}));
}

// An address has one owner: registering new at old's address removes old's row, while other, on
// another port, stays.
TEST_F(RegistryTest, ReusedAddressDropsTheOldOwner) {
    ASSERT_TRUE(registry::register_address("old", "127.0.0.1:4000", dir));
    ASSERT_TRUE(registry::register_address("other", "127.0.0.1:4001", dir));
    ASSERT_TRUE(registry::register_address("new", "127.0.0.1:4000", dir));
    EXPECT_EQ(registry::lookup_address("old", dir), std::nullopt);
    EXPECT_EQ(registry::lookup_address("new", dir), "127.0.0.1:4000");
    EXPECT_EQ(registry::lookup_address("other", dir), "127.0.0.1:4001");
}

TEST_F(RegistryTest, Unregister) {
    // Unregistering an id that was never registered still succeeds.
    EXPECT_TRUE(registry::unregister("never", dir));
    ASSERT_TRUE(registry::register_address("a", "127.0.0.1:1", dir));
    ASSERT_TRUE(registry::unregister("a", dir));
    EXPECT_EQ(registry::lookup_address("a", dir), std::nullopt);
    EXPECT_EQ(registry::lookup_pid("a", dir), std::nullopt);
}

#ifndef _WIN32  // fork() children
// The child's registration replaces our row, so unregister_if_pid with our pid returns true yet
// leaves the child's row; the call with the child's pid removes it.
TEST_F(RegistryTest, UnregisterIfPidKeepsANewerOwnersRow) {
    ASSERT_TRUE(registry::register_address("a", "127.0.0.1:1", dir));
    // Another process registers the same id after us.
    testsupport::ForkedChildren other(
        1, [&](int) { return registry::register_address("a", "127.0.0.1:2", dir) ? 0 : 1; });
    ASSERT_EQ(other.wait(), 0);
    const pid_t child = other.pids()[0];

    EXPECT_TRUE(registry::unregister_if_pid("a", self, dir));
    EXPECT_EQ(registry::lookup_address("a", dir), "127.0.0.1:2");
    EXPECT_EQ(registry::lookup_pid("a", dir), static_cast<std::uint32_t>(child));
    EXPECT_TRUE(registry::unregister_if_pid("a", static_cast<std::uint32_t>(child), dir));
    EXPECT_EQ(registry::lookup_address("a", dir), std::nullopt);
}
#endif

// Rows planted by hand test the reading side: a negative pid, 4294967296 (one past the uint32
// range), a real and a text all read as no pid, while 4294967295, the largest uint32, reads back.
TEST_F(RegistryTest, OddStoredValuesReadAsNone) {
    // The result is discarded; only the table the call creates is needed.
    registry::lookup_address("x", dir);  // creates the table
    auto db = raw();
    db.exec(
        "INSERT INTO agents (id, address, pid, started) VALUES ('neg', '127.0.0.1:1', -1, 't')");
    db.exec(
        "INSERT INTO agents (id, address, pid, started) VALUES ('big', '127.0.0.1:2', 4294967296, "
        "'t')");
    db.exec(
        "INSERT INTO agents (id, address, pid, started) VALUES ('max', '127.0.0.1:3', 4294967295, "
        "'t')");
    db.exec(
        "INSERT INTO agents (id, address, pid, started) VALUES ('txt', x'3132', '12x', 't')");  // a blob, a text
    db.exec(
        "INSERT INTO agents (id, address, pid, started) VALUES ('real', '127.0.0.1:4', 1.5, 't')");
    EXPECT_EQ(registry::lookup_pid("neg", dir), std::nullopt);
    EXPECT_EQ(registry::lookup_pid("big", dir), std::nullopt);
    EXPECT_EQ(registry::lookup_pid("max", dir), 4294967295u);
    EXPECT_EQ(registry::lookup_pid("txt", dir), std::nullopt);
    EXPECT_EQ(registry::lookup_pid("real", dir), std::nullopt);
    // The txt row's address is stored as a blob and reads as no address.
    EXPECT_EQ(registry::lookup_address("txt", dir), std::nullopt);

    // Listing keeps every row, with a pid only where the value is one.
    auto rows = registry::list_rows(dir);
    // All five rows are listed even with unusable pids, ordered by id: big comes before max, then
    // neg, real and txt.
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 5u);
    EXPECT_EQ((*rows)[0].id, "big");
    EXPECT_EQ((*rows)[0].pid, std::nullopt);
    EXPECT_EQ((*rows)[1].id, "max");
    EXPECT_EQ((*rows)[1].address, "127.0.0.1:3");
    EXPECT_EQ((*rows)[1].pid, 4294967295u);
}

// Unlike lookup, listing with no registry file returns an empty list and creates no file.
TEST_F(RegistryTest, ListingWithoutARegistryCreatesNone) {
    auto rows = registry::list_rows(dir);
    ASSERT_TRUE(rows);
    EXPECT_TRUE(rows->empty());
    EXPECT_FALSE(fs::exists(dir / ".registry"));
}

// 8192 repeated letters are no database: lookups answer nothing, while register, both unregisters
// and listing report failure, and register's error carries a message.
TEST_F(RegistryTest, CorruptFile) {
    testsupport::write_file(dir / ".registry", std::string(8192, 'q'));
    EXPECT_EQ(registry::lookup_address("a", dir), std::nullopt);
    EXPECT_EQ(registry::lookup_pid("a", dir), std::nullopt);
    auto reg = registry::register_address("a", "127.0.0.1:1", dir);
    ASSERT_FALSE(reg);
    EXPECT_FALSE(reg.error().message.empty());
    EXPECT_FALSE(registry::unregister("a", dir));
    EXPECT_FALSE(registry::unregister_if_pid("a", self, dir));
    EXPECT_FALSE(registry::list_rows(dir));
}

// lookup returns the whole row, including the registering process's start token; registrant_lives
// is expected to accept this process's own row.
TEST_F(RegistryTest, ARowNamesItsRegistrantExactly) {
    ASSERT_TRUE(registry::register_address("a", "127.0.0.1:50124", dir));
    const auto row = registry::lookup("a", dir);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->pid, self);
    ASSERT_TRUE(row->pid_start);
    EXPECT_TRUE(registry::registrant_lives(*row));

#ifndef _WIN32
    // A zib process that got the pid after the registrant is not it; a row of an older build,
    // with no start token, trusts any running zib process with the pid.
    testsupport::Sleeper holder;
    // The sleeper's start token, parsed from its start_json text.
    const std::uint64_t token = std::stoull(holder.start_json());
    EXPECT_TRUE(registry::registrant_lives({"h", "x", holder.pid(), token}));
    // The same pid with a different start token is a different process, so it is judged not alive.
    EXPECT_FALSE(registry::registrant_lives({"h", "x", holder.pid(), token - 1}));
    EXPECT_TRUE(registry::registrant_lives({"h", "x", holder.pid(), std::nullopt}));
    // A row without a pid is never judged alive, even with a token.
    EXPECT_FALSE(registry::registrant_lives({"h", "x", std::nullopt, token}));
#endif
}

// A registry made before rows carried start tokens gains the column and keeps its rows.
TEST_F(RegistryTest, AnOlderRegistryGainsTheStartToken) {
    {
        // Builds agents without a pid_start column, inside its own block so the raw handle's
        // lifetime ends before the registry opens the file.
        auto db = raw();
        db.exec(
            "CREATE TABLE agents (id TEXT PRIMARY KEY, address TEXT NOT NULL, "
            "pid INTEGER NOT NULL, started TEXT NOT NULL)");
        db.exec("INSERT INTO agents VALUES ('old', '127.0.0.1:9', 7, 't')");
    }
    // The old row reads back with no start token; a new registration then stores one, so the
    // column was added without losing rows.
    const auto old = registry::lookup("old", dir);
    ASSERT_TRUE(old);
    EXPECT_EQ(old->address, "127.0.0.1:9");
    EXPECT_EQ(old->pid_start, std::nullopt);
    ASSERT_TRUE(registry::register_address("new", "127.0.0.1:10", dir));
    EXPECT_TRUE(registry::lookup("new", dir)->pid_start);
}

// The id holds a quote and SQL statement text; finding b afterwards shows the id was passed as a
// value, not pasted into a query that could have dropped the table.
TEST_F(RegistryTest, IdsAreBoundNotSpliced) {
    const std::string odd = "a'); DROP TABLE agents; --";
    ASSERT_TRUE(registry::register_address(odd, "127.0.0.1:7", dir));
    ASSERT_TRUE(registry::register_address("b", "127.0.0.1:8", dir));
    EXPECT_EQ(registry::lookup_address(odd, dir), "127.0.0.1:7");
    EXPECT_TRUE(registry::unregister(odd, dir));
    EXPECT_EQ(registry::lookup_address("b", dir), "127.0.0.1:8");
}

}  // namespace
