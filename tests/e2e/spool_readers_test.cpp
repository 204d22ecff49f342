// The readers of a spool (polls and hooks) on a spool they cannot write: they say so, name the
// repair, end where they are one-shot, and never spin.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "state/spool.hpp"
#include "support/perch_fixture.hpp"
#include "support/spool_damage.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::BackgroundProcess;
using testsupport::eventually;
using testsupport::run_zib;
using testsupport::zib;

constexpr const char* kSid = "2f6e1a7c-95b4-4c1e-8d0a-6b3f0c9e7d21";
constexpr const char* kRemedy = "`zib doctor --fix` repairs the spool";

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class SpoolReaders : public ::testing::Test {
  protected:
    testsupport::TempHome home;

    fs::path spool_file(const std::string& id) { return home.zibery() / id / "spool.db"; }
    // `id` with `n` messages waiting in a spool that reads but cannot be written.
    void unwritable(const std::string& id, int n) {
        std::vector<state::spool::NewRow> rows;
        for (int i = 1; i <= n; ++i) rows.push_back({"bob", "m" + std::to_string(i)});
        ASSERT_TRUE(state::spool::spool_messages(id, rows, home.zibery()));
        spooldamage::make_unwritable(spool_file(id));
    }
};

// A one-shot reader that cannot claim the rows waiting for it says so, names the repair and
// ends: a poll with status 1, a hook with status 0 and nothing on its output, as hooks never
// fail the call they run at.
TEST_F(SpoolReaders, AOneShotReaderThatCannotClaimSaysSoAndEnds) {
    unwritable("alice", 3);
    perchtest::make_perch({.id = "alice", .session = kSid});
    const std::string payload = std::string(R"({"session_id":")") + kSid +
                                R"(","cwd":"/tmp","hook_event_name":"PreToolUse",)"
                                R"("tool_name":"Bash","tool_input":{"command":"ls"}})";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string said;
    };
    const Case cases[] = {
        {{"poll", "alice", "--once"}, 1, "spool of alice: waiting messages cannot be claimed"},
        {{"poll", "alice", "--pulse-interval", "1"},
         1,
         "spool of alice: waiting messages cannot be claimed"},
        {{"hook-check"}, 0, "[zib] spool of alice: waiting messages cannot be claimed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        BackgroundProcess reader(
            zib(c.args), {.stdin_text = payload, .env = {{"ZIB_SESSION_ID", std::nullopt}}});
        const auto status = reader.wait(30000);
        ASSERT_TRUE(status.has_value()) << "still running: " << reader.err();
        EXPECT_EQ(*status, c.status);
        EXPECT_EQ(reader.rest_of_output(), "");
        EXPECT_TRUE(reader.err().starts_with(c.said)) << reader.err();
        EXPECT_NE(reader.err().find(kRemedy), std::string::npos) << reader.err();
    }
    EXPECT_EQ(state::spool::pending_count("alice", home.zibery()).value_or(-1), 3);
}

// A streaming poll says it once, goes on trying, and shows every message once the spool is
// repaired.
TEST_F(SpoolReaders, AStreamingPollSaysItOnceAndShowsEverythingOnceRepaired) {
    unwritable("s", 3);
    BackgroundProcess poll(zib({"poll", "s"}));
    ASSERT_TRUE(eventually([&] { return count(poll.err(), "cannot be claimed") > 0; }))
        << poll.err();
    const auto fixed = run_zib({"doctor", "--fix"});
    EXPECT_NE(fixed.out.find("FIXED: perch s"), std::string::npos) << fixed.out << fixed.err;
    for (int i = 1; i <= 3; ++i)
        EXPECT_EQ(poll.read_line(30000),
                  "<EVENT type=\"msg\" from=\"bob\">m" + std::to_string(i) + "</EVENT>");
    poll.stop();
    ASSERT_TRUE(poll.wait(30000).has_value());
    EXPECT_EQ(count(poll.err(), "cannot be claimed"), 1u) << poll.err();
}

// An alarm that falls due on a spool that cannot be written: a one-shot poll ends with the
// failure, and a streaming one tries again after a pause that grows, saying it at each try,
// instead of at every turn of its loop.
TEST_F(SpoolReaders, AnAlarmThatCannotBeKeptIsTriedAgainAfterAPause) {
    ASSERT_TRUE(state::spool::spool_messages("a", {{"bob", "one"}, {"bob", "two"}}, home.zibery()));
    const auto set = run_zib({"new-alarm", "a", "+0m", "--", "hi"});
    ASSERT_EQ(set.exit_code, 0) << set.err;
    fs::resize_file(spool_file("a"), 8192);

    BackgroundProcess once(zib({"poll", "a", "--once"}));
    const auto status = once.wait(30000);
    ASSERT_TRUE(status.has_value()) << "still running: " << once.err().substr(0, 500);
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(count(once.err(), "[FIRE-ERROR] spool write failed for a: "), 1u) << once.err();
    EXPECT_NE(once.err().find(kRemedy), std::string::npos) << once.err();

    BackgroundProcess stream(zib({"poll", "a"}));
    ASSERT_TRUE(eventually([&] { return count(stream.err(), "[FIRE-ERROR]") >= 2; }))
        << stream.err().substr(0, 500);
    stream.stop();
    ASSERT_TRUE(stream.wait(30000).has_value());
    // The second try a second after the first, the third two seconds after that.
    EXPECT_LE(count(stream.err(), "[FIRE-ERROR]"), 3u) << stream.err().substr(0, 500);
    EXPECT_EQ(count(stream.err(), "spool of a cannot be opened"), 1u)
        << stream.err().substr(0, 500);
}

}  // namespace
