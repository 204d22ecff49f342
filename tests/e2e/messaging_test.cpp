// The main road end to end: real zib processes, real sockets and spools in a fresh state home.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <sstream>
#include <thread>

#include "base/path_text.hpp"
#include "messaging/event.hpp"
#include "platform/loopback.hpp"
#include "state/db.hpp"
#include "state/perch_record.hpp"
#include "state/registry.hpp"
#include "state/spool.hpp"
#include "support/platform_skip.hpp"
#include "support/raw_sql.hpp"
#include "support/test_support.hpp"

namespace {

using testsupport::BackgroundProcess;
using testsupport::eventually;
using testsupport::run_zib;
using testsupport::zib;
namespace fs = std::filesystem;

class Messaging : public ::testing::Test {
  protected:
    testsupport::TempHome home;

    // True once `id` is registered by the process `pid` (its listener is up).
    bool listening(const std::string& id, int pid) {
        return state::registry::lookup_pid(id, home.zibery()) == static_cast<std::uint32_t>(pid);
    }

    std::vector<state::spool::SpoolRow> waiting(const std::string& id) {
        auto rows = state::spool::peek_all(id, home.zibery());
        return rows ? *rows : std::vector<state::spool::SpoolRow>{};
    }
};

TEST_F(Messaging, LiveMessageReachesStreamingPollAsOneEventLine) {
    BackgroundProcess poll(zib({"poll", "alice", "--setup"}));
    ASSERT_TRUE(eventually([&] { return listening("alice", poll.pid()); })) << poll.err();

    auto sent = run_zib({"send", "alice", "bob"}, {.stdin_text = "hello <alice> & co\nline two"});
    EXPECT_EQ(sent.exit_code, 0) << sent.err;
    EXPECT_NE(sent.out.find("SENT:alice"), std::string::npos) << sent.out;
    EXPECT_EQ(poll.read_line(20000),
              R"(<EVENT type="msg" from="bob">hello &lt;alice&gt; &amp; co<br>line two</EVENT>)");
    EXPECT_TRUE(waiting("alice").empty());

    // A stopped poll tears down: registry row gone, record marked BUSY.
    poll.stop();
    EXPECT_EQ(poll.wait(20000), 0);
    EXPECT_FALSE(state::registry::lookup_address("alice", home.zibery()));
    auto info = state::perch_record::read_info(home.zibery() / "alice" / "info.json");
    ASSERT_TRUE(info);
    ASSERT_NE(info->pid.text(), nullptr);
    EXPECT_EQ(*info->pid.text(), "BUSY");
}

TEST_F(Messaging, OfflineMessageIsSpooledAndPrintedByTheNextPoll) {
    auto sent = run_zib({"send", "carol", "dave"}, {.stdin_text = "are you there?\n"});
    EXPECT_EQ(sent.exit_code, 0) << sent.err;
    EXPECT_NE(sent.out.find("SPOOLED:carol"), std::string::npos);
    ASSERT_EQ(waiting("carol").size(), 1u);
    // The spooled body keeps every byte; the line shows the same as a live delivery would.
    EXPECT_EQ(waiting("carol")[0].body, "are you there?\n");

    auto polled = run_zib({"poll", "carol", "--once"});
    EXPECT_EQ(polled.exit_code, 0) << polled.err;
    EXPECT_EQ(polled.out, "<EVENT type=\"msg\" from=\"dave\">are you there?<br></EVENT>\n");
    EXPECT_TRUE(waiting("carol").empty());
}

TEST_F(Messaging, OneShotPollTakesOneRowAndLeavesTheRest) {
    for (const char* body : {"one", "two", "three"})
        ASSERT_EQ(run_zib({"send", "erin", "x"}, {.stdin_text = body}).exit_code, 0);
    auto first = run_zib({"poll", "erin", "--once"});
    EXPECT_EQ(first.out, "<EVENT type=\"msg\" from=\"x\">one</EVENT>\n");
    EXPECT_EQ(waiting("erin").size(), 2u);
    auto second = run_zib({"poll", "erin", "--once"});
    EXPECT_EQ(second.out, "<EVENT type=\"msg\" from=\"x\">two</EVENT>\n");
}

TEST_F(Messaging, DeferredRowsAreLeftToTheHooks) {
    auto sent = run_zib({"send", "frank", "x", "--deferred"}, {.stdin_text = "later"});
    EXPECT_EQ(sent.exit_code, 0) << sent.err;
    auto polled = run_zib({"poll", "frank", "--once", "--pulse-interval", "1"});
    EXPECT_EQ(polled.exit_code, 0) << polled.err;
    EXPECT_TRUE(polled.out.starts_with("PULSE_TRIGGER (")) << polled.out;
    ASSERT_EQ(waiting("frank").size(), 1u);
    EXPECT_EQ(waiting("frank")[0].body, "later");
}

// A message for an id that no perch has is kept, as for a perch that is not listening, and the
// line and status stay as scripts read them; but the sender hears of it, so that a misspelt
// target does not pass unseen. A perch that is only offline is no news.
TEST_F(Messaging, ASendToAnIdNoPerchHasSaysSo) {
    ASSERT_EQ(run_zib({"setup", "alpha"}).exit_code, 0);
    ASSERT_EQ(run_zib({"stop", "alpha"}).exit_code, 0);
    const std::string warning =
        "SEND-WARNING:alpah: no perch has this id (misspelt, or not set "
        "up yet); the message waits for one in its spool\n";
    struct Case {
        std::vector<std::string> args;
        std::string out;
        std::string err;
    };
    for (const Case& c : {
             Case{{"send", "alpah", "bob"},
                  "SPOOLED:alpah (not listening; delivered on its next poll)\n",
                  warning},
             Case{{"send", "alpah", "--deferred"},
                  "DEFERRED:alpah (spooled for its hooks)\n",
                  warning},
             Case{{"send", "alpha", "bob"},
                  "SPOOLED:alpha (not listening; delivered on its next poll)\n",
                  ""},
             Case{{"send", "alpha", "--deferred"}, "DEFERRED:alpha (spooled for its hooks)\n", ""},
         }) {
        const auto r = run_zib(c.args, {.stdin_text = "hi"});
        EXPECT_EQ(r.exit_code, 0) << c.args[1];
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(waiting("alpah").size(), 2u);
    EXPECT_EQ(waiting("alpha").size(), 2u);
}

TEST_F(Messaging, TypedEnvelopesAndPulseTextsPassUnchanged) {
    const std::string signoff =
        R"(<EVENT type="init_signoff" timestamp="2026-01-01 00:00:00 PST">Signoff initiated by Self<br><br>FINAL COMMUNE:<br>a & b</EVENT>)";
    // Spooled road (anonymous: no FROM).
    ASSERT_EQ(run_zib({"send", "gina-psyche"}, {.stdin_text = signoff}).exit_code, 0);
    // Read as the psyche's wrapper reads it: nobody else polls a psyche's perch.
    const testsupport::RunOptions wrapper{.env = {{"ZIB_UNDER_WRAPPER", "1"}}};
    EXPECT_EQ(run_zib({"poll", "--psyche", "gina-psyche", "--once"}, wrapper).out, signoff + "\n");

    // Live road: the frame's final LF must not keep the envelope from being recognised.
    BackgroundProcess poll(zib({"poll", "--psyche", "gina-psyche"}), wrapper);
    ASSERT_TRUE(eventually([&] { return listening("gina-psyche", poll.pid()); })) << poll.err();
    ASSERT_EQ(run_zib({"send", "gina-psyche"}, {.stdin_text = signoff}).exit_code, 0);
    EXPECT_EQ(poll.read_line(20000), signoff);
    ASSERT_EQ(run_zib({"send", "gina-psyche", "x"},
                      {.stdin_text = "PULSE_TRIGGER (2026-05-13T07:42:25Z)"})
                  .exit_code,
              0);
    EXPECT_EQ(poll.read_line(20000), "PULSE_TRIGGER (2026-05-13T07:42:25Z)");
}

TEST_F(Messaging, PulseIntervalEndsAQuietPoll) {
    auto polled = run_zib({"poll", "hank", "--pulse-interval", "1"});
    EXPECT_EQ(polled.exit_code, 0) << polled.err;
    EXPECT_TRUE(polled.out.starts_with("PULSE_TRIGGER (")) << polled.out;
}

TEST_F(Messaging, BadInputIsRefusedAndCreatesNothing) {
    struct Case {
        std::vector<std::string> args;
        std::string stdin_text;
    };
    const Case cases[] = {
        {{"send", "../x", "bob"}, "hi"},
        {{"send", "ok", "../../evil"}, "hi"},
        {{"send", "ok", "bob", "--reply-to", "a/b"}, "hi"},
#ifndef _WIN32  // Windows reads piped bytes that are not UTF-8 in the console's code page
        {{"send", "ok", "bob"}, "not utf-8 \xC3\x28"},
#endif
        {{"send", "ok", "bob"}, ""},
        {{"poll", "../x", "--once"}, ""},
        {{"setup", "a b"}, ""},
        {{"ring", "ok"}, "hi"},
    };
    for (const auto& c : cases) {
        auto r = run_zib(c.args, {.stdin_text = c.stdin_text});
        EXPECT_NE(r.exit_code, 0) << c.args[0] << " " << c.args[1];
        EXPECT_FALSE(r.err.empty());
    }
    EXPECT_FALSE(fs::exists(home.home() / "x"));
    EXPECT_FALSE(fs::exists(home.zibery() / "ok"));
}

// Each refusal names the command that refused, and a missing argument is a usage error.
TEST_F(Messaging, RefusalsNameTheirCommand) {
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string err_prefix;
    };
    const Case cases[] = {
        {{"send", "bad!", "bob"}, 1, "SEND-INVALID: invalid agent_id 'bad!'"},
        {{"send", "ok", "bob", "--reply-to", "a/b"}, 1, "SEND-INVALID: invalid agent_id 'a/b'"},
        {{"ring", "ok"}, 64, "error: ring needs FROM, the perch that receives the reply\n"},
        {{"ring", "ok", "a.b"}, 1, "RING-INVALID: invalid agent_id 'a.b'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        auto r = run_zib(c.args, {.stdin_text = "hi"});
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_TRUE(r.err.starts_with(c.err_prefix)) << r.err;
    }
}

// A command whose confirmation cannot be written (its reader has gone, the disk is full) says
// so and fails, whatever it did.
TEST_F(Messaging, ConfirmationsThatCannotBeWrittenFail) {
    BackgroundProcess poll(zib({"poll", "lou"}));
    ASSERT_TRUE(eventually([&] { return listening("lou", poll.pid()); })) << poll.err();
    const std::vector<std::vector<std::string>> cases = {
        {"send", "lou", "x"},
        {"send", "kim", "x"},
        {"send", "kim", "x", "--deferred"},
        {"new-alarm", "kim", "+5m", "--", "stretch"},
        {"setup", "kim"}};
    const std::string zib_path = testsupport::zib_binary().string();
    for (const auto& args : cases) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        std::vector<std::string> closed{testsupport::built_program(TEST_CHILD_BINARY).string(),
                                        "closedout", "run", zib_path};
        closed.insert(closed.end(), args.begin(), args.end());
        auto r = testsupport::run(closed, {.stdin_text = "hi"});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.err.find("Cannot write to standard output: "), std::string::npos) << r.err;
        if (!fs::exists("/dev/full")) continue;
        std::string line = "exec \"$0\"";
        for (const auto& a : args) line += " " + a;
        r = testsupport::run({"/bin/sh", "-c", line + " >/dev/full", zib_path},
                             {.stdin_text = "hi"});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.err.find("Cannot write to standard output: No space left on device"),
                  std::string::npos)
            << r.err;
    }
}

// Each line of `text` that is a whole message envelope from `from`: its body, in order.
std::vector<std::string> bodies_from(const std::string& text, const std::string& from) {
    const std::string open = "<EVENT type=\"msg\" from=\"" + from + "\">", close = "</EVENT>";
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(open) && line.ends_with(close) && !in.eof())
            out.push_back(line.substr(open.size(), line.size() - open.size() - close.size()));
    return out;
}

// A poll whose reader has stopped reading: a backlog fills its output pipe and it waits to
// write more, every row of the backlog claimed.
class StalledPoll : public Messaging {
  protected:
    void SetUp() override {
        ZIB_SKIP_ON_WINDOWS(
            "a Windows poll writes each line with one blocking write: while its "
            "reader stalls it takes no messages (senders keep them)");
        Messaging::SetUp();
    }

    static constexpr int kBacklog = 400;

    std::unique_ptr<BackgroundProcess> stall(const std::string& id) {
        std::vector<state::spool::NewRow> rows;
        for (int i = 0; i < kBacklog; ++i) rows.push_back({"old", std::string(1000, 'o')});
        EXPECT_TRUE(state::spool::spool_messages(id, rows, home.zibery()));
        auto poll = std::make_unique<BackgroundProcess>(zib({"poll", id}));
        EXPECT_TRUE(
            eventually([&] { return listening(id, poll->pid()) && waiting(id).empty(); }, 20000))
            << poll->err();
        return poll;
    }
};

// A poll whose reader has stalled still takes its messages at once, and a kill then loses
// none of them: every one is shown by the next poll.
TEST_F(StalledPoll, TakesMessagesAndAKillLosesNone) {
    auto poll = stall("rex");
    constexpr int kSends = 12;
    std::vector<std::thread> senders;
    std::vector<testsupport::RunResult> sent(kSends);
    for (int i = 0; i < kSends; ++i)
        senders.emplace_back([&, i] {
            sent[i] = run_zib({"send", "rex", "s"}, {.stdin_text = "m" + std::to_string(i)});
        });
    for (auto& t : senders) t.join();
    poll->kill();
    poll->wait(20000);
    std::map<std::string, int> seen;
    for (const auto& body : bodies_from(poll->rest_of_output(), "s")) ++seen[body];

    BackgroundProcess next(zib({"poll", "rex"}));
    while (seen.size() < static_cast<std::size_t>(kSends)) {
        const auto line = next.read_line(20000);
        ASSERT_TRUE(line) << "shown so far: " << seen.size() << "; " << next.err();
        for (const auto& body : bodies_from(*line + "\n", "s")) ++seen[body];
    }
    for (int i = 0; i < kSends; ++i) {
        EXPECT_EQ(sent[i].exit_code, 0) << i;
        EXPECT_EQ(sent[i].out, "SENT:rex (live)\n") << i;
        EXPECT_EQ(seen["m" + std::to_string(i)], 1) << "m" << i;
    }
}

// One sender's messages keep their order around a teardown: a message counted as delivered
// before the poll went down comes before the one sent next, which found no poll.
TEST_F(StalledPoll, ASendersOrderSurvivesATeardown) {
    auto poll = stall("sia");
    ASSERT_EQ(run_zib({"send", "sia", "s"}, {.stdin_text = "first"}).exit_code, 0);
    // A silent peer holds the teardown open a moment after the poll has left the registry.
    const auto address = state::registry::lookup_address("sia", home.zibery());
    ASSERT_TRUE(address);
    auto silent = platform::loopback::connect(*platform::loopback::parse_address(*address),
                                              std::chrono::seconds(20));
    ASSERT_TRUE(silent);
    poll->signal(SIGTERM);
    ASSERT_TRUE(eventually([&] { return !state::registry::lookup_address("sia", home.zibery()); }));
    ASSERT_EQ(run_zib({"send", "sia", "s"}, {.stdin_text = "second"}).exit_code, 0);
    ASSERT_TRUE(poll->wait(20000).has_value());
    std::vector<std::string> shown = bodies_from(poll->rest_of_output(), "s");
    for (const auto& row : waiting("sia"))
        if (row.from_id == "s") shown.push_back(row.body);
    EXPECT_EQ(shown, (std::vector<std::string>{"first", "second"}));
}

// A poll blocked in a write to a reader that has stalled (a backlog larger than any pipe holds)
// still ends at a stop, and nothing it had taken is lost: each message was shown whole before
// the stop or waits for the next poll.
TEST_F(Messaging, AStopEndsAPollBlockedInAWriteAndLosesNothing) {
    constexpr int kBacklog = 300;
    std::vector<state::spool::NewRow> rows;
    for (int i = 0; i < kBacklog; ++i)
        rows.push_back({"old", "m" + std::to_string(i) + std::string(2000, 'o')});
    ASSERT_TRUE(state::spool::spool_messages("wes", rows, home.zibery()));
    BackgroundProcess poll(zib({"poll", "wes"}));
    ASSERT_TRUE(eventually([&] {
        return listening("wes", poll.pid()) && waiting("wes").size() < kBacklog;
    })) << poll.err();

    const auto stopped = run_zib({"stop", "wes"});
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    ASSERT_TRUE(poll.wait(30000).has_value()) << "the stop did not reach the blocked poll";
    std::map<std::string, int> seen;
    for (const auto& body : bodies_from(poll.rest_of_output(), "old")) ++seen[body];
    for (const auto& row : waiting("wes")) ++seen[row.body];
    for (const auto& row : rows) EXPECT_EQ(seen[row.body], 1) << row.body.substr(0, 5);
}

// A spool the poll cannot write (another process holds its lock, or the file is damaged or
// cannot be opened) loses nothing that was counted as delivered, through to the poll's end:
// the poll shows such a message itself before answering, and what it cannot take its sender
// keeps or honestly fails to send.
TEST_F(Messaging, AnUnwritableSpoolLosesNothingCountedAsDelivered) {
    ZIB_SKIP_ON_WINDOWS(
        "Windows removes or replaces no file a running poll holds open, so the "
        "test cannot take the spool away beneath it");
    enum class Spool { Locked, Damaged, Unopenable };
    for (const auto& [name, how, by_stop] :
         {std::tuple{"locked, SIGTERM", Spool::Locked, false},
          std::tuple{"locked, stop", Spool::Locked, true},
          std::tuple{"damaged, SIGTERM", Spool::Damaged, false},
          std::tuple{"unopenable, stop", Spool::Unopenable, true}}) {
        SCOPED_TRACE(name);
        const std::string id =
            std::string("vera") + std::to_string(static_cast<int>(how)) + (by_stop ? "s" : "t");
        const fs::path db = home.zibery() / id / "spool.db";
        // A spool to lock is whole before the poll starts, as a used spool is: a poll that
        // found it without its tables would wait for the lock to make them, its listener
        // unserved, which is not what this test is about.
        if (how == Spool::Locked) {
            ASSERT_TRUE(state::spool::open_spool(id, home.zibery()).has_value());
        }
        BackgroundProcess poll(zib({"poll", id}));
        ASSERT_TRUE(eventually([&] { return listening(id, poll.pid()) && fs::exists(db); }))
            << poll.err();
        std::optional<rawsql::Db> holder;
        if (how == Spool::Locked) {
            holder.emplace(db);
            holder->exec("BEGIN IMMEDIATE");
        } else {
            // The spool whole (the file appears before its tables) before it is taken away.
            ASSERT_TRUE(state::spool::open_spool(id, home.zibery()).has_value());
            fs::remove(db);
            for (const auto& journal : state::db::journal_files(db)) fs::remove(journal);
            if (how == Spool::Damaged)
                testsupport::write_file(db, std::string(8192, 'x'));
            else
                fs::create_directory(db);
        }
        constexpr int kSends = 6;
        std::vector<std::thread> senders;
        std::vector<testsupport::RunResult> sent(kSends);
        for (int i = 0; i < kSends; ++i)
            senders.emplace_back([&, i] {
                sent[i] = run_zib({"send", id, "s"}, {.stdin_text = "m" + std::to_string(i)});
            });
        for (auto& t : senders) t.join();
        if (by_stop)
            EXPECT_EQ(run_zib({"stop", id}).exit_code, 0);
        else
            poll.signal(SIGTERM);
        ASSERT_TRUE(poll.wait(30000).has_value());
        holder.reset();  // the lock goes with the teardown's end
        std::map<std::string, int> seen;
        for (const auto& body : bodies_from(poll.rest_of_output(), "s")) ++seen[body];
        if (how == Spool::Locked) {
            const auto next = run_zib({"poll", id, "--once", "--pulse-interval", "1"});
            for (const auto& row : waiting(id)) ++seen[row.body];
            for (const auto& body : bodies_from(next.out, "s")) ++seen[body];
        }
        int delivered = 0;
        for (int i = 0; i < kSends; ++i) {
            const std::string body = "m" + std::to_string(i);
            if (sent[i].exit_code != 0) {
                EXPECT_TRUE(sent[i].err.starts_with("SEND-FAILED:" + id)) << sent[i].err;
                continue;
            }
            ++delivered;
            EXPECT_EQ(seen[body], 1) << body << " was counted as delivered: " << sent[i].out;
        }
        std::string told;
        for (const auto& r : sent) told += r.err;
        EXPECT_GT(delivered, 0) << "senders:\n" << told << "poll:\n" << poll.err();
    }
}

// A stop request reaches a poll whose reader stopped reading in the middle of a long message:
// it ends at once, leaves no piece of a line behind, and the message waits to be shown whole.
TEST_F(Messaging, AStopEndsAPollWaitingToWriteALongLine) {
    const std::string longer(100 * 1024, 'L');
    ASSERT_TRUE(state::spool::spool_messages(
        "ugo", {{"s", std::string(50 * 1024, 'F')}, {"s", longer}}, home.zibery()));
    BackgroundProcess poll(zib({"poll", "ugo"}));
    // The first line is out (its row delivered); the second cannot fit beside it.
    ASSERT_TRUE(eventually(
        [&] {
            return waiting("ugo").empty() &&
                   rawsql::Db(home.zibery() / "ugo" / "spool.db")
                           .ints("SELECT delivered FROM messages ORDER BY id") ==
                       std::vector<std::int64_t>{1, -poll.pid()};
        },
        20000));
    poll.signal(SIGTERM);
    // Asked without reading the poll's output, which would let the stalled writer go on.
    EXPECT_TRUE(eventually([&] { return testsupport::process_gone(poll.pid()); }, 20000))
        << "SIGTERM was ignored";
    ASSERT_TRUE(poll.wait(20000).has_value());
    EXPECT_EQ(bodies_from(poll.rest_of_output(), "s"),
              (std::vector<std::string>{std::string(50 * 1024, 'F')}));
    ASSERT_EQ(waiting("ugo").size(), 1u);
    EXPECT_EQ(waiting("ugo")[0].body, longer);
}

// A poll killed while it shows a long spool loses none of it: the next poll shows every row
// it had not printed (at most the one being printed shows twice).
TEST_F(Messaging, APollKilledMidDrainLosesNothing) {
    constexpr int kRows = 3000;
    std::vector<state::spool::NewRow> rows;
    for (int i = 0; i < kRows; ++i) rows.push_back({"s", "m" + std::to_string(i)});
    ASSERT_TRUE(state::spool::spool_messages("nina", rows, home.zibery()));

    std::map<std::string, int> seen;
    auto count_lines = [&](const std::string& text) {
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) ++seen[line];
    };
    {
        // Nobody reads its output: the poll stalls on a full pipe, its rows claimed.
        BackgroundProcess stalled(zib({"poll", "nina"}));
        ASSERT_TRUE(eventually([&] { return waiting("nina").empty(); }, 20000)) << stalled.err();
        stalled.kill();
        stalled.wait(20000);
        std::string out = stalled.rest_of_output();
        out.erase(out.rfind('\n') + 1);  // a line cut short by the kill does not count
        count_lines(out);
    }
    ASSERT_LT(seen.size(), static_cast<std::size_t>(kRows));  // it really stopped mid-way

    BackgroundProcess next(zib({"poll", "nina"}));
    auto line = [](int i) {
        return "<EVENT type=\"msg\" from=\"s\">m" + std::to_string(i) + "</EVENT>";
    };
    while (seen.size() < static_cast<std::size_t>(kRows)) {
        auto got = next.read_line(20000);
        ASSERT_TRUE(got) << "missing after " << seen.size() << " lines: " << next.err();
        ++seen[*got];
    }
    int repeats = 0;
    for (int i = 0; i < kRows; ++i) {
        ASSERT_GE(seen[line(i)], 1) << i;
        repeats += seen[line(i)] - 1;
    }
    EXPECT_LE(repeats, 1);
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kRows));
}

// Messages sent while a streaming poll is stopped are either printed by it or kept in the
// spool, whatever the sender was told; none is lost and none is shown twice. The poll is asked
// to stop directly, as a session's end asks it, or through `zib stop`: a test each, since each
// runs some fifty zib processes.
class StoppedStream : public Messaging, public ::testing::WithParamInterface<bool> {};

TEST_P(StoppedStream, NothingSentIsLost) {
    constexpr int kThreads = 4, kEach = 12;
    const bool by_command = GetParam();
    const std::string id = "pia";
    BackgroundProcess poll(zib({"poll", id}));
    ASSERT_TRUE(eventually([&] { return listening(id, poll.pid()); })) << poll.err();
    std::atomic<int> sent{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t)
        senders.emplace_back([&, t] {
            for (int k = 0; k < kEach; ++k) {
                auto r = run_zib({"send", id, "s"},
                                 {.stdin_text = std::to_string(t) + "-" + std::to_string(k)});
                EXPECT_EQ(r.exit_code, 0) << r.err;
                ++sent;
            }
        });
    const bool started = eventually([&] { return sent >= kThreads * kEach / 3; }, 60000);
    if (by_command)
        EXPECT_EQ(run_zib({"stop", id}).exit_code, 0);
    else
        poll.stop();
    for (auto& t : senders) t.join();
    ASSERT_TRUE(started);
    ASSERT_TRUE(poll.wait(20000).has_value());

    std::map<std::string, int> seen;
    std::istringstream out(poll.rest_of_output());
    const std::string open = "<EVENT type=\"msg\" from=\"s\">", close = "</EVENT>";
    for (std::string line; std::getline(out, line);) {
        ASSERT_TRUE(line.starts_with(open) && line.ends_with(close)) << line;
        ++seen[line.substr(open.size(), line.size() - open.size() - close.size())];
    }
    for (const auto& row : waiting(id)) ++seen[row.body];
    for (int t = 0; t < kThreads; ++t)
        for (int k = 0; k < kEach; ++k)
            EXPECT_EQ(seen[std::to_string(t) + "-" + std::to_string(k)], 1) << t << "-" << k;
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
}

INSTANTIATE_TEST_SUITE_P(Messaging, StoppedStream, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ZibStop" : "StopRequest"; });

// `stop` as soon as a starting poll has written its record ends that poll: it never goes on
// online after stop said it stopped the perch.
TEST_F(Messaging, StopDuringStartUpEndsThePoll) {
    BackgroundProcess poll(zib({"poll", "quinn", "--setup"}));
    ASSERT_TRUE(eventually([&] { return fs::exists(home.zibery() / "quinn" / "info.json"); }))
        << poll.err();
    auto stopped = run_zib({"stop", "quinn"});
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    EXPECT_TRUE(poll.wait(20000).has_value()) << "the poll went on";
    EXPECT_FALSE(fs::exists(home.zibery() / "quinn" / "ready"));
    EXPECT_FALSE(state::registry::lookup_address("quinn", home.zibery()));
}

#ifndef _WIN32
// `stop` that lands while a poll has started but not yet written its record (the record it
// reads is an older one) still ends that poll: it never goes online after "Stopped".
TEST_F(Messaging, StopBeforeAStartingPollWritesItsRecordEndsThePoll) {
    ASSERT_EQ(run_zib({"setup", "quinn"}).exit_code, 0);
    // The shell stops itself, then becomes the poll: same process, started before the stop.
    BackgroundProcess poll({"/bin/sh", "-c", "kill -STOP $$; exec \"$0\" poll quinn",
                            testsupport::zib_binary().string()});
    const std::string stat = "/proc/" + std::to_string(poll.pid()) + "/stat";
    ASSERT_TRUE(eventually([&] {
        const std::string text = testsupport::read_file(stat);
        const auto close = text.rfind(')');
        return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'T';
    }));
    auto stopped = run_zib({"stop", "quinn"});
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    EXPECT_EQ(stopped.out, "Stopped quinn\n");
    poll.signal(SIGCONT);
    EXPECT_TRUE(poll.wait(20000).has_value()) << "the poll came online after the stop";
    EXPECT_FALSE(fs::exists(home.zibery() / "quinn" / "ready"));
    EXPECT_FALSE(state::registry::lookup_address("quinn", home.zibery()));

    // A poll started after the stop is not held to it.
    BackgroundProcess later(zib({"poll", "quinn"}));
    ASSERT_TRUE(eventually([&] { return listening("quinn", later.pid()); })) << later.err();
    EXPECT_TRUE(fs::exists(home.zibery() / "quinn" / "ready"));
    later.signal(SIGTERM);
    EXPECT_TRUE(later.wait(20000).has_value());
}
#endif

// A flood of connections that never send anything, more than the poll has descriptors for,
// holds up no real sender: the oldest silent ones give way.
TEST_F(Messaging, AFloodOfSilentConnectionsHoldsUpNoSender) {
#ifdef _WIN32
    // Windows has no descriptor limit to lower; the flood still passes the poll's own cap.
    BackgroundProcess poll(zib({"poll", "flo"}));
#else
    BackgroundProcess poll({"/bin/sh", "-c", "ulimit -n 64 && exec \"$0\" poll flo",
                            testsupport::zib_binary().string()});
#endif
    ASSERT_TRUE(eventually([&] { return listening("flo", poll.pid()); })) << poll.err();
    const auto address = state::registry::lookup_address("flo", home.zibery());
    ASSERT_TRUE(address);
    std::vector<platform::loopback::Socket> silent;
    for (int i = 0; i < 300; ++i) {
        auto conn = platform::loopback::connect(*platform::loopback::parse_address(*address),
                                                std::chrono::seconds(5));
        ASSERT_TRUE(conn) << conn.error();
        silent.push_back(std::move(*conn));
    }
    const auto sent = run_zib({"send", "flo", "x"}, {.stdin_text = "through"});
    EXPECT_EQ(sent.out, "SENT:flo (live)\n") << sent.err;
    EXPECT_EQ(poll.read_line(20000), R"(<EVENT type="msg" from="x">through</EVENT>)");
}

// A zero accept time-out keeps the poll responsive without turning it into a busy loop.
TEST_F(Messaging, ZeroTimeoutDoesNotSpin) {
    BackgroundProcess poll(zib({"poll", "otto", "--timeout", "0"}));
    ASSERT_TRUE(eventually([&] { return listening("otto", poll.pid()); })) << poll.err();
    const auto pid = static_cast<std::uint32_t>(poll.pid());
    const auto before = testsupport::cpu_time(pid);
    ASSERT_TRUE(before);
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the measurement window itself
    const auto used = *testsupport::cpu_time(pid) - *before;
    // A spin uses about 2 s of processor time.
    EXPECT_LT(used, std::chrono::milliseconds(500)) << "used in 2 s: " << used.count() << " ms";
    ASSERT_EQ(run_zib({"send", "otto", "x"}, {.stdin_text = "still here"}).exit_code, 0);
    EXPECT_EQ(poll.read_line(20000), "<EVENT type=\"msg\" from=\"x\">still here</EVENT>");
}

TEST_F(Messaging, RingWaitsForTheTargetsReply) {
    BackgroundProcess ring(zib({"ring", "ivan", "judy"}), {.stdin_text = "ping"});
    // The question lands in ivan's spool (nobody polls ivan); judy's inbox is ring's now.
    ASSERT_TRUE(eventually([&] {
        return waiting("ivan").size() == 1 && listening("judy", ring.pid());
    })) << ring.err();
    // Another sender's message is not the reply and is kept for judy.
    ASSERT_EQ(run_zib({"send", "judy", "mallory"}, {.stdin_text = "noise"}).exit_code, 0);
    ASSERT_EQ(run_zib({"send", "judy", "ivan"}, {.stdin_text = "pong"}).exit_code, 0);
    EXPECT_EQ(ring.read_line(20000), "<EVENT type=\"msg\" from=\"ivan\">pong</EVENT>");
    EXPECT_EQ(ring.wait(20000), 0);
    // No perch has the id ivan: the wait might have been in vain, and ring said so before it.
    EXPECT_EQ(ring.err(),
              "SEND-WARNING:ivan: no perch has this id (misspelt, or not set up yet); "
              "the message waits for one in its spool\n");
    auto kept = waiting("judy");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].from_id, "mallory");
}

TEST_F(Messaging, DueAlarmFiresIntoTheSelfsOwnPoll) {
    auto set = run_zib({"new-alarm", "kate", "+0m", "--", "stand", "up"});
    ASSERT_EQ(set.exit_code, 0) << set.err;
    auto polled = run_zib({"poll", "kate", "--once"});
    EXPECT_EQ(polled.exit_code, 0) << polled.err;
    EXPECT_TRUE(polled.out.starts_with("<EVENT type=\"msg\" from=\"kate\">TIMED PULSE (target="))
        << polled.out;
    EXPECT_NE(polled.out.find("): stand up</EVENT>"), std::string::npos) << polled.out;
    EXPECT_EQ(testsupport::read_file(home.home() / "pulses" / "kate.json"), "[]");
}

TEST_F(Messaging, LiveSelfAnnouncesDropFilesToItsPsyche) {
    // A project folder may be named with any character, a line break included: the event
    // stays one line and names the file exactly. (Windows names hold no control characters.)
    std::vector<std::string> names = {"proj"};
#ifndef _WIN32
    names.push_back("pro\nject\r\t\x1b");
#endif
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        testsupport::TempDir parent;
        const fs::path project = parent.path() / name;
        testsupport::write_file(project / ".claude" / "liz-commune.md", "notes");
        BackgroundProcess poll(zib({"poll", "liz", "--live"}), {.cwd = project});
        ASSERT_TRUE(eventually([&] { return waiting("liz-psyche").size() == 1; })) << poll.err();
        const std::string path = base::path_text::to_forward_slash(
            fs::canonical(project / ".claude" / "liz-commune.md"));
        const std::string expected =
            messaging::event::compose_file_drop_event("commune", path, "liz");
        EXPECT_EQ(waiting("liz-psyche")[0].body, expected);
        poll.stop();
        EXPECT_EQ(poll.wait(20000), 0);
        // The psyche's poll prints the envelope raw, and the wrapper reads the path back.
        const auto psyche = run_zib({"poll", "--psyche", "liz-psyche", "--once"},
                                    {.env = {{"ZIB_UNDER_WRAPPER", "1"}}});
        EXPECT_EQ(psyche.out, expected + "\n");
        EXPECT_EQ(messaging::event::parse_file_drop_event(psyche.out),
                  std::pair(std::string("commune"), path));
        // A live perch records its working folder; its repositories are remembered.
        auto info = state::perch_record::read_info(home.zibery() / "liz" / "info.json");
        ASSERT_TRUE(info);
        EXPECT_EQ(info->state, state::perch_record::PerchState::Live);
        EXPECT_EQ(info->cwd, base::path_text::to_forward_slash(fs::canonical(project)));
        EXPECT_FALSE(info->project_history.empty());
    }
}

TEST_F(Messaging, StoppedPerchEndsItsStream) {
    BackgroundProcess poll(zib({"poll", "mona"}));
    // The ready file is written once the listener is up.
    ASSERT_TRUE(eventually([&] {
        return listening("mona", poll.pid()) && fs::exists(home.zibery() / "mona" / "ready");
    })) << poll.err();
    fs::remove(home.zibery() / "mona" / "ready");
    EXPECT_EQ(poll.wait(20000), 0);
}

}  // namespace

namespace {

// A running poll whose registry row went (the registry deleted, or its row removed by a repair)
// registers again at its next round: its mail goes live again instead of through the spool for
// the rest of its life.
TEST_F(Messaging, APollRegistersAgainOnceItsRegistryRowIsGone) {
    BackgroundProcess poll(zib({"poll", "reg"}));
    ASSERT_TRUE(eventually([&] { return listening("reg", poll.pid()); })) << poll.err();
    for (const bool whole_file : {false, true}) {
        if (whole_file) {
            for (const char* name : {".registry", ".registry-wal", ".registry-shm"})
                fs::remove(home.zibery() / name);
        } else {
            ASSERT_TRUE(state::registry::unregister("reg", home.zibery()));
        }
        // Each send is a round of the poll (spooled, or live once it is back).
        int sends = 0;
        EXPECT_TRUE(eventually(
            [&] {
                const auto sent =
                    run_zib({"send", "reg", "x"},
                            {.stdin_text = fmt::format("{}-{}", whole_file, sends++)});
                return sent.out.starts_with("SENT:reg (live)");
            },
            20000))
            << (whole_file ? "registry deleted" : "row removed") << poll.err();
        EXPECT_TRUE(listening("reg", poll.pid()));
        // Every message of the way is shown, spooled ones included.
        for (int i = 0; i < sends; ++i)
            EXPECT_EQ(poll.read_line(10000),
                      fmt::format(R"(<EVENT type="msg" from="x">{}-{}</EVENT>)", whole_file, i));
    }
}

}  // namespace

namespace {

// A row shown while the spool was locked is marked delivered later, never shown again: not at
// the poll's teardown with the lock still held, nor after a kill.
TEST_F(Messaging, ARowShownWhileTheSpoolWasLockedIsNeverShownAgain) {
    const std::string first(50 * 1024, 'F'), second(100 * 1024, 'S');
    for (const bool kill : {false, true}) {
        const std::string id = kill ? "killed" : "stopped";
        ASSERT_TRUE(state::spool::spool_messages(id, {{"s", first}, {"s", second}}, home.zibery()));
        BackgroundProcess poll(zib({"poll", id}));
        const fs::path db = home.zibery() / id / "spool.db";
        // The first line is out and marked; the second waits for room in the pipe.
        ASSERT_TRUE(eventually(
            [&] {
                return rawsql::Db(db).ints("SELECT delivered FROM messages ORDER BY id") ==
                       std::vector<std::int64_t>{1, -poll.pid()};
            },
            20000));
        {
            // Another process holds the spool from before the second line is written until
            // after the poll has ended.
            rawsql::Db holder(db);
            holder.exec("BEGIN IMMEDIATE");
            EXPECT_TRUE(poll.read_line(20000).has_value());
            EXPECT_EQ(poll.read_line(20000),
                      R"(<EVENT type="msg" from="s">)" + second + "</EVENT>");
            ASSERT_TRUE(eventually(
                [&] { return poll.err().find("was shown but not marked") != std::string::npos; },
                20000))
                << poll.err();
            if (kill)
                poll.kill();
            else
                poll.stop();
            ASSERT_TRUE(poll.wait(20000).has_value());
        }
        EXPECT_TRUE(waiting(id).empty()) << id;
        EXPECT_EQ(rawsql::Db(db).ints("SELECT delivered FROM messages ORDER BY id"),
                  (std::vector<std::int64_t>{1, 1}))
            << id;
        BackgroundProcess next(zib({"poll", id, "--pulse-interval", "1"}));
        ASSERT_TRUE(next.wait(20000).has_value());
        EXPECT_TRUE(next.rest_of_output().starts_with("PULSE_TRIGGER")) << id;
        for (const auto& entry : fs::directory_iterator(home.zibery() / id))
            EXPECT_FALSE(entry.path().filename().string().starts_with(".shown-")) << entry.path();
    }
}

}  // namespace

namespace {

// A spool that another process holds locked (a maker stopped half-way left it so) fails a send
// in seconds, saying why, instead of after waits that add up to a quarter of a minute.
TEST_F(Messaging, ASendToASpoolHeldLockedSaysWhyItFailed) {
    fs::create_directories(home.zibery() / "held");
    rawsql::Db holder(home.zibery() / "held" / "spool.db");
    holder.exec("PRAGMA journal_mode = WAL");
    holder.exec("BEGIN IMMEDIATE");
    holder.exec(
        "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
        "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0, "
        "delivered INTEGER NOT NULL DEFAULT 0, deferred INTEGER NOT NULL DEFAULT 0)");
    // The wait the program runs with, and one shortened as tests may: the text names the wait.
    for (const bool deferred : {false, true}) {
        std::vector<std::string> args{"send", "held", "x"};
        if (deferred) args.push_back("--deferred");
        testsupport::RunOptions options{.stdin_text = "hi"};
        if (deferred) options.env = {{"ZIB_TEST_TIMING", "spool-lock-wait=1000"}};
        const auto sent = run_zib(args, options);
        EXPECT_EQ(sent.exit_code, 1) << sent.out;
        EXPECT_TRUE(sent.err.starts_with(std::string("SEND-FAILED:held: the spool of held stayed "
                                                     "locked by another process for ") +
                                         (deferred ? "1 s" : "5 s")))
            << sent.err;
    }
}

}  // namespace

namespace {

// A poll removes the delivered rows its spool no longer needs, of its own history and of the
// history an older build left, at quiet moments, and shows what waits first.
TEST_F(Messaging, APollRemovesTheDeliveredRowsItsSpoolNoLongerNeeds) {
    ASSERT_TRUE(state::spool::spool_message("hist", "s", "first", home.zibery()));
    rawsql::Db(home.zibery() / "hist" / "spool.db")
        .exec(
            "INSERT INTO messages (from_id, body, created_at, delivered) "
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
            "SELECT 's', 'old ' || i, 1, 1 FROM n");
    ASSERT_TRUE(state::spool::spool_message("hist", "s", "second", home.zibery()));
    BackgroundProcess poll(zib({"poll", "hist"}));
    EXPECT_EQ(poll.read_line(20000), R"(<EVENT type="msg" from="s">first</EVENT>)");
    EXPECT_EQ(poll.read_line(20000), R"(<EVENT type="msg" from="s">second</EVENT>)");
    const auto delivered = [&] {
        return rawsql::Db(home.zibery() / "hist" / "spool.db")
            .ints("SELECT COUNT(*) FROM messages WHERE delivered = 1")
            .at(0);
    };
    EXPECT_TRUE(eventually(
        [&] { return delivered() == static_cast<std::int64_t>(state::spool::kKeptDelivered); },
        20000))
        << delivered();
    // And as it goes: what it shows now leaves no more behind.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(run_zib({"send", "hist", "s"}, {.stdin_text = "new"}).exit_code, 0);
        EXPECT_EQ(poll.read_line(20000), R"(<EVENT type="msg" from="s">new</EVENT>)");
    }
    EXPECT_TRUE(eventually(
        [&] { return delivered() == static_cast<std::int64_t>(state::spool::kKeptDelivered); },
        20000))
        << delivered();
}

}  // namespace
