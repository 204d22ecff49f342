// The communal update on real perches, spools and a loopback listener.
#include "live/commune.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>

#include "messaging/frame.hpp"
#include "messaging/listener.hpp"
#include "state/agent_ids.hpp"
#include "state/spool.hpp"
#include "support/kept_message.hpp"
#include "support/perch_fixture.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::read_file;

// Each test gets its own home, its own project and a working directory inside that project, so the
// commune cursor under zibery/a and the ids file in the project's .claude folder start out absent.
class Commune : public ::testing::Test {
  protected:
    testsupport::TempHome home;
    testsupport::TempDir project;
    testsupport::ScopedCwd cwd{project.path()};

    fs::path cursor() const { return home.zibery() / "a" / ".last-commune-epoch"; }
    fs::path ids_file() const { return project.path() / ".claude" / "LIVE_AGENT_IDS.json"; }
    // A failed peek_all gives an empty list here, so an empty result does not tell an unreadable
    // spool from an empty one.
    std::vector<state::spool::SpoolRow> psyche_rows() {
        auto rows = state::spool::peek_all("a-psyche", home.zibery());
        return rows ? *rows : std::vector<state::spool::SpoolRow>{};
    }
};

// A body made only of white space fails with this exact error and leaves the cursor, the ids file
// and the spool untouched, even though a psyche perch exists.
TEST_F(Commune, EmptyNoteIsRefusedBeforeAnythingElse) {
    perchtest::make_perch({.id = "a-psyche", .state = "psyche", .ready = false});
    EXPECT_EQ(live::commune::commune_result("a", " \t\n\n ").error(), "empty commune body");
    EXPECT_FALSE(fs::exists(cursor()));
    EXPECT_FALSE(fs::exists(ids_file()));
    EXPECT_TRUE(psyche_rows().empty());
}

TEST_F(Commune, OfflinePsycheGetsTheNoteInItsSpool) {
    fs::create_directories(home.zibery() / "a");
    // Offline two ways: no ready file, or a ready file whose processes are all dead.
    for (const bool ready : {false, true}) {
        // Removing the psyche folder on each round drops the previous round's spool, so each round
        // must find exactly one row.
        fs::remove_all(home.zibery() / "a-psyche");
        perchtest::make_perch(
            {.id = "a-psyche", .state = "psyche", .ready = ready, .parent_pid = 4294967295u});
        auto result = live::commune::commune_result("a", "  hello test body\n");
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->psyche_id, "a-psyche");
        EXPECT_FALSE(result->delivered);
        EXPECT_FALSE(result->psyche_online);
        const auto rows = psyche_rows();
        ASSERT_EQ(rows.size(), 1u);
        // A spooled commune has an empty sender, and its body is wrapped as "COMMUNE (...): "
        // around the trimmed input.
        EXPECT_EQ(rows[0].from_id, "");
        EXPECT_TRUE(rows[0].body.starts_with("COMMUNE (")) << rows[0].body;
        EXPECT_TRUE(rows[0].body.ends_with("): hello test body")) << rows[0].body;
    }
    // After a successful commune the cursor holds a positive number, and the ids file holds agent
    // a alone, with a last_active that ends in Z, no last_used and version 2.
    EXPECT_GT(std::stoll(read_file(cursor())), 0);
    const auto ids = state::agent_ids::read_from(ids_file());
    ASSERT_EQ(ids.ids.size(), 1u);
    EXPECT_EQ(ids.ids[0].id, "a");
    EXPECT_TRUE(ids.ids[0].last_active.ends_with("Z"));
    EXPECT_EQ(ids.last_used, "");
    EXPECT_NE(read_file(ids_file()).find("\"version\": 2"), std::string::npos);
}

TEST_F(Commune, AStartsLastUsedIsKept) {
    // A Start bump for z sets last_used, and the commune for a must not replace it.
    state::agent_ids::bump_at(ids_file(), "z", state::agent_ids::BumpKind::Start);
    perchtest::make_perch({.id = "a-psyche", .state = "psyche", .ready = false});
    ASSERT_TRUE(live::commune::commune_result("a", "note"));
    EXPECT_EQ(state::agent_ids::read_from(ids_file()).last_used, "z");
}

TEST_F(Commune, NoPsychePerchIsAnError) {
    fs::create_directories(home.zibery() / "a");
    // A folder without a record counts as no perch: the result is the NO_PERCH error, and neither
    // the cursor nor the ids file is written.
    fs::create_directories(home.zibery() / "a-psyche");  // a folder without a record
    EXPECT_EQ(live::commune::commune_result("a", "note").error(),
              "NO_PERCH:a-psyche has no perch (start a live session first)");
    EXPECT_FALSE(fs::exists(cursor()));
    EXPECT_FALSE(fs::exists(ids_file()));
}

TEST_F(Commune, AFailedSpoolInsertIsReportedAndMovesNothing) {
    fs::create_directories(home.zibery() / "a");
    perchtest::make_perch({.id = "a-psyche", .state = "psyche", .ready = false});
    // A directory where spool.db should be makes the insert fail; the error names the psyche, and
    // neither the cursor nor the ids file is written.
    fs::create_directories(home.zibery() / "a-psyche" / "spool.db");  // cannot be opened
    auto result = live::commune::commune_result("a", "note");
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("a-psyche"), std::string::npos) << result.error();
    EXPECT_FALSE(fs::exists(cursor()));
    EXPECT_FALSE(fs::exists(ids_file()));
}

TEST_F(Commune, OnlinePsycheGetsTheNoteLive) {
    fs::create_directories(home.zibery() / "a");
    // The listener is bound under the psyche's name, and the perch record gives this test's own
    // pid, so the psyche looks online and commune_result connects to this listener.
    auto listener =
        messaging::listener::Listener::bind("a-psyche", std::chrono::milliseconds(2000));
    ASSERT_TRUE(listener) << listener.error();
    perchtest::make_perch({.id = "a-psyche", .state = "psyche", .pid = std::to_string(::getpid())});
    // The note goes out beside; the psyche's side is served here, as its poll would.
    auto pending = std::async(std::launch::async,
                              [] { return live::commune::commune_result("a", "live note"); });
    // kept_message::next takes the one message the commune sends, acting for the psyche, while
    // commune_result runs on the async thread.
    const auto frame = kept_message::next(*listener, home.zibery());
    auto result = pending.get();
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->delivered);
    ASSERT_TRUE(frame);
    const auto& message = *frame;
    EXPECT_EQ(message.from, "");
    EXPECT_TRUE(message.body.starts_with("COMMUNE (") && message.body.ends_with("): live note"))
        << message.body;
    // A live delivery leaves the spool empty but still writes the cursor.
    EXPECT_TRUE(psyche_rows().empty());
    EXPECT_TRUE(fs::exists(cursor()));
    listener->shutdown();
}

}  // namespace
