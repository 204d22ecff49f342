// Readers and the repair on a spool damaged in the ways a disk or a stray write damages one:
// every one of them ends, says what it found, and the repair keeps every message that any page
// still yields.
#include "support/damaged_spool.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <functional>

namespace damaged_spool_test {

using namespace damagedspool;

class DamagedSpool : public DamagedSpoolBase {};

// The table's root page overwritten, zeroed, or replaced by another page: no row of the table
// can be reached through it. Every reader ends (a one-shot one says why), a poll asked to stop
// stops, and the repair ends with a sound spool that keeps what the pages still hold.
TEST_F(DamagedSpool, ARootPageThatCannotBeReadEndsEveryReaderAndTheRepair) {
    const std::string payload = std::string(R"({"session_id":")") + kSid +
                                R"(","cwd":"/tmp","hook_event_name":"PreToolUse",)"
                                R"("tool_name":"Bash","tool_input":{"command":"ls"}})";
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> damage;
        std::multiset<std::string> kept;  // what the pages still hold
    };
    const Case cases[] = {
        {"100 bytes over the root",
         [](const fs::path& f) { write_at(f, kPage, noise(100, 7)); },
         {"one", "two", "three"}},
        {"root zeroed",
         [](const fs::path& f) { write_at(f, kPage, std::string(kPage, '\0')); },
         {}},
        {"another page copied onto the root",
         [](const fs::path& f) { write_at(f, kPage, read_bytes(f).substr(2 * kPage, kPage)); },
         {}},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "p" + std::to_string(++round);
        waiting(id, {"one", "two", "three"});
        ASSERT_EQ(fs::file_size(spool(id)), 4u * kPage);
        c.damage(spool(id));

        ends({"hook-check"}, payload);
        ends({"poll", id, "--pulse-interval", "1"});
        {
            // Ends by itself when it finds no row it can read; else it waits, and stops when
            // asked, as a poll does.
            BackgroundProcess once(zib({"poll", id, "--once"}));
            if (!once.wait(3000)) {
                once.stop();
                EXPECT_TRUE(once.wait(kGuardMs).has_value()) << once.err();
            }
        }
        const auto fixed = ends({"doctor", "--fix"});
        EXPECT_NE(fixed.out.find("FIXED: perch " + id + ": damaged spool rebuilt"),
                  std::string::npos)
            << fixed.out;
        EXPECT_EQ(ends({"doctor"}).out.find("spool"), std::string::npos);
        // A sound spool again: it takes and shows a new message.
        EXPECT_EQ(run_zib({"send", id, "x"}, {.stdin_text = "after"}).exit_code, 0);
        auto expected = c.kept;
        expected.insert("after");
        EXPECT_EQ(shown_bodies(ends({"poll", id, "--pulse-interval", "1"}).out), expected);
    }
}

// Rows a rebuild could not take along wait in the copy kept aside: doctor counts them, --fix
// carries them back, each once, and a second --fix adds nothing.
TEST_F(DamagedSpool, ACopyKeptAsideGivesBackWhatTheSpoolLacksOnce) {
    waiting("p", {"k1", "k2", "k3", "k4", "k5"});
    fs::copy_file(spool("p"), home.zibery() / "p" / "spool.db.damaged-100");
    // The spool lost two of them, and took on a new one under the next id.
    rawsql::Db(spool("p")).exec("DELETE FROM messages WHERE id IN (2, 4)");
    ASSERT_TRUE(state::spool::spool_message("p", "x", "new", home.zibery()));

    const std::string copy = (home.zibery() / "p" / "spool.db.damaged-100").string();
    const auto found = ends({"doctor"});
    EXPECT_NE(found.out.find("PROBLEM: perch p: the copy of its spool kept aside as " + copy +
                             " holds 2 waiting message(s) that the spool does not"),
              std::string::npos)
        << found.out;
    const auto fixed = ends({"doctor", "--fix"});
    EXPECT_NE(fixed.out.find("FIXED: perch p: the waiting messages of " + copy +
                             " carried back into its spool"),
              std::string::npos)
        << fixed.out;
    EXPECT_EQ(ends({"doctor"}).out.find("kept aside"), std::string::npos);
    EXPECT_EQ(shown_bodies(ends({"poll", "p", "--pulse-interval", "1"}).out),
              (std::multiset<std::string>{"k1", "k2", "k3", "k4", "k5", "new"}));
    // Shown and marked delivered: a second repair carries nothing back again.
    EXPECT_EQ(ends({"doctor", "--fix"}).out.find("kept aside"), std::string::npos);
    EXPECT_EQ(shown_bodies(ends({"poll", "p", "--pulse-interval", "1"}).out).size(), 0u);
}

// Rows out of id order (noise inside a leaf page, two leaf pages swapped) are read, shown and
// kept by the rebuild as a plain scan of the table reads them; doctor finds the spool damaged.
TEST_F(DamagedSpool, RowsOutOfIdOrderAreNeitherSkippedNorLost) {
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> damage;
    };
    const Case cases[] = {
        {"noise inside a leaf", [](const fs::path& f) { write_at(f, 23202, noise(100, 11)); }},
        {"two leaves swapped",
         [](const fs::path& f) {
             const std::string bytes = read_bytes(f);
             write_at(f, 4 * kPage, bytes.substr(8 * kPage, kPage));
             write_at(f, 8 * kPage, bytes.substr(4 * kPage, kPage));
         }},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "e" + std::to_string(++round);
        std::vector<std::string> bodies;
        char text[400];
        for (int i = 1; i <= 100; ++i) {
            std::snprintf(text, sizeof text, "m%03d %0300d", i, 0);
            bodies.push_back(text);
        }
        waiting(id, bodies);
        ASSERT_EQ(fs::file_size(spool(id)), 13u * kPage);
        c.damage(spool(id));
        // What plain scans read, from either end up to the first page they cannot.
        std::set<std::string> plain;
        for (const char* sql :
             {"SELECT body FROM messages", "SELECT body FROM messages ORDER BY id DESC"}) {
            sqlite3* db = nullptr;
            sqlite3_open(spool(id).string().c_str(), &db);
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK)
                while (sqlite3_step(st) == SQLITE_ROW)
                    if (const auto* t = sqlite3_column_text(st, 0))
                        plain.insert(reinterpret_cast<const char*>(t));
            sqlite3_finalize(st);
            sqlite3_close(db);
        }
        ASSERT_GT(plain.size(), 50u);
        // Before the repair a poll shows what it can take and says what it cannot, naming the
        // repair: never a row passed over in silence.
        const auto before = ends({"poll", id, "--pulse-interval", "1"});
        EXPECT_NE(before.err.find("cannot be reached by their id"), std::string::npos)
            << before.err;
        EXPECT_NE(before.err.find("zib doctor --fix"), std::string::npos) << before.err;
        EXPECT_NE(ends({"doctor"}).out.find("PROBLEM: perch " + id + ": its spool"),
                  std::string::npos);
        const auto fixed = ends({"doctor", "--fix"});
        EXPECT_NE(fixed.out.find("FIXED: perch " + id + ": damaged spool rebuilt"),
                  std::string::npos)
            << fixed.out;
        EXPECT_EQ(ends({"doctor"}).out.find("perch " + id), std::string::npos);
        // Each message by its number (noise may have changed the rest of a body), over both
        // polls: once in all.
        std::multiset<std::string> shown;
        std::istringstream lines(before.out + ends({"poll", id, "--pulse-interval", "1"}).out);
        const std::string head = R"(<EVENT type="msg" from="x">)";
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with(head)) shown.insert(line.substr(head.size(), 4));
        for (const auto& body : plain)
            EXPECT_EQ(shown.count(body.substr(0, 4)), 1u) << body.substr(0, 4);
        for (const auto& number : shown) EXPECT_EQ(shown.count(number), 1u) << number;
    }
}

// doctor says each finding as it decides it: one that waits on a lock has already said what
// it found.
TEST_F(DamagedSpool, DoctorSaysEachFindingAsItGoes) {
    waiting("p", {"a", "b", "c"});
    write_at(spool("p"), kPage, noise(100, 5));
    rawsql::Db holder(spool("p"));
    holder.exec("BEGIN IMMEDIATE");
    BackgroundProcess doctor(zib({"doctor", "--fix"}));
    const auto line = doctor.read_line(kGuardMs);
    ASSERT_TRUE(line.has_value());
    EXPECT_TRUE(line->starts_with("PROBLEM: perch p: its spool")) << *line;
    // Said while the repair still waits for the lock, not at the end.
    EXPECT_FALSE(doctor.wait(0).has_value());
    holder.exec("ROLLBACK");
    ASSERT_TRUE(doctor.wait(kGuardMs).has_value());
}

}  // namespace damaged_spool_test
