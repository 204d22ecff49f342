#include "messaging/spool_reader.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "platform/this_process.hpp"
#include "support/raw_sql.hpp"
#include "support/spool_damage.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace spool = state::spool;
using messaging::spool_reader::Reader;
using messaging::spool_reader::Trouble;
using messaging::spool_reader::Verdict;

class SpoolReader : public ::testing::Test {
  protected:
    testsupport::TempHome home;
    fs::path base = home.zibery();

    void keep(const std::string& id, std::vector<std::string> bodies) {
        std::vector<spool::NewRow> rows;
        for (auto& body : bodies) rows.push_back({"s", std::move(body)});
        ASSERT_TRUE(spool::spool_messages(id, rows, base));
    }
    spool::Connection open(const std::string& id) {
        auto conn = spool::open_spool(id, base);
        if (!conn) throw std::runtime_error(conn.error().message);
        return std::move(*conn);
    }
    std::vector<std::int64_t> delivered(const std::string& id) {
        return rawsql::Db(base / id / "spool.db")
            .ints("SELECT delivered FROM messages ORDER BY id");
    }
    fs::path note(const std::string& id) {
        return base / id / (".shown-" + std::to_string(platform::this_process::pid()));
    }
};

// What each verdict does to its row: shown rows are marked, the others wait again, and a Stop
// hands nothing more on. A limit takes that many rows at the most.
TEST_F(SpoolReader, VerdictsDecideWhatIsMarkedAndWhatWaits) {
    struct Case {
        std::string name;
        std::vector<Verdict> verdicts;  // for the rows in turn; Shown past the end
        std::optional<std::size_t> limit;
        std::vector<std::string> handed;  // the bodies shown, in order
        std::vector<std::int64_t> delivered;
        bool stopped;
    };
    const auto S = Verdict::Shown, P = Verdict::Passed, X = Verdict::Stop;
    const Case cases[] = {
        {"all", {}, std::nullopt, {"a", "b", "c", "d"}, {1, 1, 1, 1}, false},
        {"passed", {S, P, S, P}, std::nullopt, {"a", "b", "c", "d"}, {1, 0, 1, 0}, false},
        {"stopped", {S, X}, std::nullopt, {"a", "b"}, {1, 0, 0, 0}, true},
        {"limited", {}, 2, {"a", "b"}, {1, 1, 0, 0}, false},
        {"first stops", {X}, 1, {"a"}, {0, 0, 0, 0}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "p" + std::to_string(&c - cases);
        keep(id, {"a", "b", "c", "d"});
        const auto conn = open(id);
        Reader reader(id, base);
        std::vector<std::string> handed;
        const auto reading = reader.show_each(
            conn, {.which = spool::Rows::All, .limit = c.limit}, [&](const spool::SpoolRow& row) {
                const std::size_t at = handed.size();
                handed.push_back(row.body);
                // A row passed over comes back to a second claim: not again.
                if (at >= 4) return Verdict::Passed;
                return at < c.verdicts.size() ? c.verdicts[at] : Verdict::Shown;
            });
        handed.resize(std::min<std::size_t>(handed.size(), 4));
        EXPECT_EQ(handed, c.handed);
        EXPECT_EQ(delivered(id), c.delivered);
        EXPECT_EQ(reading.stopped, c.stopped);
        EXPECT_TRUE(reading.troubles.empty());
        EXPECT_FALSE(reader.has_unmarked());
    }
}

// A reading without a limit claims again after it showed rows: what came meanwhile is shown
// by the same reading.
TEST_F(SpoolReader, AReadingWithoutALimitShowsWhatCameMeanwhile) {
    keep("p", {"first"});
    const auto conn = open("p");
    Reader reader("p", base);
    std::vector<std::string> handed;
    const auto reading = reader.show_each(conn, {}, [&](const spool::SpoolRow& row) {
        if (handed.empty()) {
            EXPECT_TRUE(spool::spool_message("p", "s", "second", base));
        }
        handed.push_back(row.body);
        return Verdict::Shown;
    });
    EXPECT_EQ(handed, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(reading.shown, 2u);
    EXPECT_EQ(delivered("p"), (std::vector<std::int64_t>{1, 1}));
}

// A reader that shows several rows at once says how many it showed whole: those are marked,
// the rest wait again; none shown gives every row back.
TEST_F(SpoolReader, ShowAllMarksTheRowsShownWhole) {
    for (const std::size_t whole : {std::size_t{2}, std::size_t{0}}) {
        const std::string id = "p" + std::to_string(whole);
        keep(id, {"a", "b", "c"});
        const auto conn = open(id);
        Reader reader(id, base);
        int calls = 0;
        const auto reading = reader.show_all(conn, {.which = spool::Rows::All, .limit = 10},
                                             [&](std::span<const spool::SpoolRow> rows) {
                                                 ++calls;
                                                 EXPECT_EQ(rows.size(), 3u);
                                                 return whole;
                                             });
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(reading.shown, whole);
        const std::vector<std::int64_t> expected =
            whole == 2 ? std::vector<std::int64_t>{1, 1, 0} : std::vector<std::int64_t>{0, 0, 0};
        EXPECT_EQ(delivered(id), expected);
    }
}

// A row shown while another process holds the spool cannot be marked: it is noted beside the
// spool, and the reader marks it at its next chance, by its next claim or by mark_noted,
// without showing it again.
TEST_F(SpoolReader, ARowShownWhoseMarkFailsIsNotedAndNeverShownAgain) {
    for (const bool by_claim : {true, false}) {
        SCOPED_TRACE(by_claim ? "by claim" : "by mark_noted");
        const std::string id = by_claim ? "claimed" : "noted";
        keep(id, {"a", "b"});
        const auto conn = open(id);
        state::db::set_busy_timeout(conn, std::chrono::milliseconds(50));
        Reader reader(id, base);
        rawsql::Db holder(base / id / "spool.db");
        int shows = 0;
        const auto held = reader.show_each(conn, {}, [&](const spool::SpoolRow&) {
            if (shows++ == 0) holder.exec("BEGIN IMMEDIATE");
            return Verdict::Shown;
        });
        EXPECT_EQ(held.shown, 2u);
        ASSERT_EQ(held.troubles.size(), 1u);
        EXPECT_EQ(held.troubles[0].step, Trouble::Step::Mark);
        EXPECT_EQ(held.troubles[0].rows, (std::vector<std::int64_t>{1, 2}));
        EXPECT_TRUE(messaging::spool_reader::is_passing(held.troubles[0]));
        EXPECT_NE(describe(id, held.troubles[0]).find("rows 1, 2 were shown but not marked"),
                  std::string::npos);
        EXPECT_TRUE(reader.has_unmarked());
        EXPECT_TRUE(fs::exists(note(id)));
        holder.exec("ROLLBACK");

        if (by_claim) {
            const auto again = reader.show_each(conn, {}, [&](const spool::SpoolRow&) {
                ++shows;
                return Verdict::Shown;
            });
            EXPECT_EQ(again.shown, 0u);
            EXPECT_TRUE(again.troubles.empty());
        } else {
            EXPECT_FALSE(reader.mark_noted(conn).has_value());
        }
        EXPECT_EQ(shows, 2);
        EXPECT_FALSE(reader.has_unmarked());
        EXPECT_EQ(delivered(id), (std::vector<std::int64_t>{1, 1}));
        EXPECT_FALSE(fs::exists(note(id)));
    }
}

// A spool that reads but cannot be written: the claim's failure is handed back, with the
// repair to run, and nothing is shown or lost.
TEST_F(SpoolReader, AClaimThatCannotBeWrittenIsSaidWithItsRemedy) {
    keep("p", {"a", "b"});
    spooldamage::make_unwritable(base / "p" / "spool.db");
    const auto conn = open("p");
    Reader reader("p", base);
    bool shown = false;
    const auto reading = reader.show_each(conn, {}, [&](const spool::SpoolRow&) {
        shown = true;
        return Verdict::Shown;
    });
    EXPECT_FALSE(shown);
    ASSERT_EQ(reading.troubles.size(), 1u);
    const Trouble& trouble = reading.troubles[0];
    EXPECT_EQ(trouble.step, Trouble::Step::Claim);
    EXPECT_TRUE(state::db::is_damage(trouble.error)) << trouble.error.message;
    EXPECT_FALSE(messaging::spool_reader::is_passing(trouble));
    EXPECT_EQ(describe("p", trouble),
              "spool of p: waiting messages cannot be claimed: " + trouble.error.message +
                  "; they wait there, none is shown; `zib doctor --fix` repairs the spool");
    EXPECT_EQ(spool::pending_count("p", base).value_or(-1), 2);
}

}  // namespace
