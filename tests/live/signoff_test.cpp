// Sign-off: the envelope's exact form, what reaches the psyche, and the Self's perch.
#include "live/signoff.hpp"

#include <gtest/gtest.h>

#include "messaging/event.hpp"
#include "platform/process.hpp"
#include "state/perch_record.hpp"
#include "state/spool.hpp"
#include "state/zibery.hpp"
#include "support/perch_fixture.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using messaging::event::compose_init_signoff_payload;

// parse_has_psyche reads an absent word as true, reads the listed truth words in any letter case
// as true or false, and returns nullopt for anything else, including the empty word; the binary
// turns that nullopt into the usage error seen later with exit code 64.
TEST(HasPsycheWord, TruthValues) {
    using live::signoff::parse_has_psyche;
    EXPECT_EQ(parse_has_psyche(std::nullopt), true);
    for (const char* w : {"true", "TRUE", "yes", "1", "on"})
        EXPECT_EQ(parse_has_psyche(w), true) << w;
    for (const char* w : {"false", "No", "0", "off"}) EXPECT_EQ(parse_has_psyche(w), false) << w;
    for (const char* w : {"", "maybe", "2"}) EXPECT_EQ(parse_has_psyche(w), std::nullopt) << w;
}

// Each test gets its own temporary home. psyche_rows peeks at the spool of the "t-psyche" perch
// and yields an empty vector when the spool cannot be read, so callers can compare sizes directly;
// the repeated calls further down show that peeking leaves the rows in place.
class Signoff : public ::testing::Test {
  protected:
    std::vector<state::spool::SpoolRow> psyche_rows() {
        auto rows = state::spool::peek_all("t-psyche", home.zibery());
        return rows ? *rows : std::vector<state::spool::SpoolRow>{};
    }
    testsupport::TempHome home;
};

// A pid of "BUSY" marks the psyche perch as online. Signing off then spools exactly one envelope,
// writes a positive epoch into the cursor file and removes the Self's ready marker, while
// info.json stays.
TEST_F(Signoff, OnlinePsycheGetsTheEnvelopeAndTheCursorIsWritten) {
    const fs::path self = perchtest::make_perch({.id = "t", .state = "live"});
    perchtest::make_perch({.id = "t-psyche", .state = "psyche", .pid = "\"BUSY\""});
    const auto outcome = live::signoff::signoff_result("t", true, std::string("bye"));
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->signed_off);
    EXPECT_TRUE(outcome->has_psyche);
    const auto rows = psyche_rows();
    ASSERT_EQ(rows.size(), 1u);
    // The envelope carries an empty sender id.
    EXPECT_EQ(rows[0].from_id, "");
    EXPECT_TRUE(rows[0].body.starts_with(R"(<EVENT type="init_signoff" timestamp=")"));
    // The message is appended after "FINAL COMMUNE:<br>", so "bye" becomes the tail of the body.
    EXPECT_TRUE(rows[0].body.ends_with("FINAL COMMUNE:<br>bye</EVENT>"));
    EXPECT_GT(std::stoll(testsupport::read_file(self / ".last-commune-epoch")), 0);
    EXPECT_FALSE(fs::exists(self / "ready"));
    EXPECT_TRUE(fs::exists(self / "info.json"));
}

// The three cases are no psyche perch, a psyche perch that is not ready, and a ready psyche that
// was not asked for. Each still succeeds and drops the ready marker, but nothing is spooled and no
// cursor is written.
TEST_F(Signoff, NoEnvelopeNorCursorWithoutAnOnlinePsycheOrWhenNotAsked) {
    struct Case {
        bool psyche_perch;
        bool psyche_ready;
        bool has_psyche;
    };
    for (const Case c :
         {Case{false, false, true}, Case{true, false, true}, Case{true, true, false}}) {
        // A fresh home per case stops perches and spool rows from an earlier case carrying over.
        testsupport::TempHome fresh;
        const fs::path self = perchtest::make_perch({.id = "t", .state = "live"});
        if (c.psyche_perch)
            perchtest::make_perch({.id = "t-psyche", .state = "psyche", .ready = c.psyche_ready});
        const auto outcome = live::signoff::signoff_result("t", c.has_psyche, std::nullopt);
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->has_psyche, c.has_psyche);
        auto rows = state::spool::peek_all("t-psyche", fresh.zibery());
        // A spool that cannot be read and an empty one both count as nothing delivered.
        EXPECT_TRUE(!rows || rows->empty());
        EXPECT_FALSE(fs::exists(self / ".last-commune-epoch"));
        EXPECT_FALSE(fs::exists(self / "ready"));
    }
}

TEST_F(Signoff, FailuresAreReportedNeverShownAsASignoff) {
    // The envelope reaches nobody: no listener, and a spool that cannot be opened. The psyche
    // would run on, so nothing is stopped and the command says so.
    const fs::path self = perchtest::make_perch({.id = "t", .state = "live"});
    const fs::path psyche = perchtest::make_perch({.id = "t-psyche", .state = "psyche"});
    // A directory standing where spool.db belongs makes the spool impossible to open, which forces
    // the delivery failure.
    fs::create_directories(psyche / "spool.db" / "in-the-way");
    auto r = testsupport::run_zib({"live", "signoff", "t"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(
        r.err.starts_with("signoff of t failed: cannot deliver the sign-off to "
                          "t-psyche: "))
        << r.err;
    EXPECT_TRUE(r.err.ends_with("; nothing was stopped\n")) << r.err;
    EXPECT_FALSE(fs::exists(self / ".last-commune-epoch"));
    // After a failed delivery the ready marker is kept and no cursor is written, so the Self still
    // reads as online.
    EXPECT_TRUE(fs::exists(self / "ready"));

    // The Self's perch cannot be taken offline (its marker cannot be removed).
    fs::remove_all(self / "ready");
    // A non-empty directory at the marker's path makes its removal fail. The "false" word skips
    // the psyche, so only this failure is exercised.
    fs::create_directories(self / "ready" / "in-the-way");
    r = testsupport::run_zib({"live", "signoff", "t", "false"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("t may still read as online: cannot remove "), std::string::npos) << r.err;
}

// Even with raw JSON in info.json that does not parse as a full record, signing off succeeds and
// the ready marker is removed.
TEST_F(Signoff, RecordThatDoesNotParseStillSoftStops) {
    const fs::path self = perchtest::make_perch_raw(
        "t", R"({"zib_id":"t","pid":1,"parent_pid":1,"mode":"listen","session_id":""})");
    ASSERT_TRUE(live::signoff::signoff_result("t", false, std::nullopt));
    EXPECT_FALSE(fs::exists(self / "ready"));
}

TEST_F(Signoff, CommandFormsThroughTheBinary) {
    perchtest::make_perch({.id = "t", .state = "live"});
    perchtest::make_perch({.id = "t-psyche", .state = "psyche", .pid = "\"BUSY\""});
    auto r = testsupport::run_zib({"live", "signoff", "t", "-m", "last words"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "SIGNOFF:t has_psyche=true\n");
    ASSERT_EQ(psyche_rows().size(), 1u);
    EXPECT_TRUE(psyche_rows()[0].body.ends_with("<br>last words</EVENT>"));

    // The older top-level words "signoff" and "stash" are still accepted. Passing "false" keeps
    // them from spooling anything, which is why the row count stays at 1.
    for (const char* old : {"signoff", "stash"}) {
        r = testsupport::run_zib({old, "t", "false"});
        EXPECT_EQ(r.exit_code, 0) << old << r.err;
        EXPECT_EQ(r.out, "SIGNOFF:t has_psyche=false\n");
    }
    EXPECT_EQ(psyche_rows().size(), 1u);

    // An id that climbs out of the home is rejected before any path is created.
    r = testsupport::run_zib({"live", "signoff", "../x"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("invalid agent_id '../x'"), std::string::npos);
    EXPECT_FALSE(fs::exists(home.home() / "x"));
    r = testsupport::run_zib({"live", "signoff", "t", "perhaps"});
    EXPECT_EQ(r.exit_code, 64);  // a usage error: the word must be true or false
    EXPECT_EQ(psyche_rows().size(), 1u);
}

}  // namespace

namespace {

TEST_F(Signoff, EndsTheSelfsListenerOnlyWhileItIsStillAZibProcess) {
    // A real listener of the Self: its record names it.
    testsupport::BackgroundProcess poll(
        {testsupport::zib_binary().string(), "poll", "t", "--live"});
    // The test waits until the poll process has written its own pid into info.json. Without this
    // wait, signoff could run before any listener is recorded.
    ASSERT_TRUE(testsupport::eventually([&] {
        const auto record = state::perch_record::read_info(home.zibery() / "t" / "info.json");
        return record && record->pid.number() == static_cast<std::uint32_t>(poll.pid());
    })) << poll.err();
    ASSERT_TRUE(live::signoff::signoff_result("t", false, std::nullopt));
    // The wait returns a value only once the process has exited, here within 20 seconds.
    EXPECT_TRUE(poll.wait(20000).has_value());

    // A pid that names some other program is left alone.
    testsupport::BackgroundProcess other({TEST_CHILD_BINARY, "sleep:60000"});
    perchtest::make_perch({.id = "u", .state = "live", .pid = std::to_string(other.pid())});
    ASSERT_TRUE(live::signoff::signoff_result("u", false, std::nullopt));
    // An empty 300 ms wait shows the other program was left running.
    EXPECT_FALSE(other.wait(300).has_value());
    EXPECT_TRUE(platform::process::is_process_alive(static_cast<std::uint32_t>(other.pid())));
}

}  // namespace
