// The pure pieces of the psyche wrapper: markers, the sign-off detector, reply targets, the
// pulse test, the inner poll's command line and environment, passive context, log lines,
// the answer of a run, and time points across a hand-off.
#include <gtest/gtest.h>

#include <chrono>

#include "live/wrapper/claude.hpp"
#include "live/wrapper/inner_poll.hpp"
#include "live/wrapper/lifecycle.hpp"
#include "live/wrapper/psyche_md.hpp"
#include "live/wrapper/wrapper.hpp"
#include "messaging/event.hpp"
#include "platform/log_file.hpp"
#include "platform/spawn.hpp"
#include "platform/this_process.hpp"
#include "support/test_support.hpp"

namespace {

using live::wrapper::claude::Marker;
using live::wrapper::claude::parse_markers;
using Platform = platform::Platform;

// Tag names match case-blind, and reply and notify come back upper-cased while an unknown tag like
// "shout" keeps its written case. The text between keeps its case, spacing, line breaks and
// HTML-like characters. An opening with no close, a close of another tag, or an empty tag name
// yields nothing, but an empty text still counts as a marker.
TEST(ParseMarkers, FindsEveryMarkerInOrderWithCaseBlindTags) {
    struct Case {
        std::string answer;
        std::vector<Marker> want;
    };
    const std::vector<Case> cases = {
        {"", {}},
        {"no markers at all", {}},
        {"<zib:reply>hi</zib:reply>", {{"REPLY", "hi"}}},
        {"a <zib:notify>n1</zib:notify> b <zib:reply>r1</zib:reply> c <zib:notify>n2</zib:notify>",
         {{"NOTIFY", "n1"}, {"REPLY", "r1"}, {"NOTIFY", "n2"}}},
        {"<ZIB:Reply>Keep  Case\nand lines </zib:REPLY>", {{"REPLY", "Keep  Case\nand lines "}}},
        {"<zib:shout>loud</zib:shout>", {{"shout", "loud"}}},
        {"<zib:reply>unclosed", {}},
        {"<zib:reply>a</zib:notify>", {}},
        {"<zib:reply></zib:reply>", {{"REPLY", ""}}},
        {"<zib:>x</zib:>", {}},
        {"<zib:reply>x <b>bold</b> & \"q\"</zib:reply>", {{"REPLY", "x <b>bold</b> & \"q\""}}},
        // A marker's text that looks like another marker stays its text.
        {"<zib:reply>say <zib:notify>n</zib:notify></zib:reply>",
         {{"REPLY", "say <zib:notify>n</zib:notify>"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_markers(c.answer), c.want) << c.answer;
}

TEST(ParseMarkers, OpeningsThatNeverCloseLeaveTheRealMarkersAlone) {
    std::string unclosed;
    // Odd i append "<zib:a>", and even i append "<ZIB:a" plus the digit i % 7. That gives 20000
    // openings of tags a and a0 to a6, with no close anywhere in the string.
    for (int i = 0; i < 20000; ++i)
        unclosed += i % 2 ? "<zib:a>" : "<ZIB:a" + std::to_string(i % 7) + ">";
    struct Case {
        std::string answer;
        std::vector<Marker> want;
    };
    // An opening pairs with the first later close of the same tag, so the earliest of nested
    // openings wins and takes the inner ones as text. In "<zib:a>x<zib:a>y</zib:a>z</zib:a>", a
    // gets "x<zib:a>y", the stray "z</zib:a>" is skipped, and scanning goes on to find "w". A
    // close with no opening is ignored, and a close of another tag stays inside the text.
    const std::vector<Case> cases = {
        {unclosed + "<zib:reply>ok</zib:reply>", {{"REPLY", "ok"}}},
        {"<zib:notify>n</zib:notify>" + unclosed, {{"NOTIFY", "n"}}},
        {"</zib:reply><zib:reply>after</zib:reply></zib:reply>", {{"REPLY", "after"}}},
        {"<zib:a>x<zib:a>y</zib:a>z</zib:a><zib:a>w</zib:a>", {{"a", "x<zib:a>y"}, {"a", "w"}}},
        {"<zib:reply><zib:reply><zib:reply>r</zib:reply>", {{"REPLY", "<zib:reply><zib:reply>r"}}},
        {"<zib:b>1</zib:a></zib:b><zib:a>2</zib:a>", {{"b", "1</zib:a>"}, {"a", "2"}}},
    };
    // Only the first 80 characters are printed, because the unclosed prefix runs to well over a
    // hundred thousand.
    for (const auto& c : cases)
        EXPECT_EQ(parse_markers(c.answer), c.want) << c.answer.substr(0, 80);
}

// The sender is used only when from is non-empty, a plain name without a slash or space, and not
// the psyche's own name. Anything else, pulses and commune events included, falls back to the
// Self's name passed second.
TEST(ReplyTarget, SenderOnlyWhenValidAndNotThePsycheItself) {
    struct Case {
        std::string msg;
        std::string want;
    };
    const std::vector<Case> cases = {
        {R"(<EVENT type="msg" from="alice">hello</EVENT>)", "alice"},
        {R"(<EVENT type="msg" from="">anon</EVENT>)", "t"},
        {"PULSE_TRIGGER (2026-01-01T00:00:00Z)", "t"},
        {R"(<EVENT type="commune" timestamp="ts">x</EVENT>)", "t"},
        {R"(<EVENT type="msg" from="t-psyche">echo</EVENT>)", "t"},
        {R"(<EVENT type="msg" from="../../etc">bad</EVENT>)", "t"},
        {R"(<EVENT type="msg" from="a b">bad</EVENT>)", "t"},
        {R"(<EVENT type="msg" from="t">from the Self</EVENT>)", "t"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(live::wrapper::reply_target(c.msg, "t", "t-psyche"), c.want) << c.msg;
}

// Each line is trimmed of leading space and must begin with the exact, case-sensitive token. A
// token inside an envelope does not count, because that line begins with "<EVENT".
TEST(PulseTest, AnyTrimmedLineStartingWithTheToken) {
    EXPECT_TRUE(live::wrapper::is_pulse("PULSE_TRIGGER (2026-01-01T00:00:00Z)\n"));
    EXPECT_TRUE(live::wrapper::is_pulse("first line\n  PULSE_TRIGGER x"));
    EXPECT_FALSE(live::wrapper::is_pulse("pulse_trigger"));
    EXPECT_FALSE(live::wrapper::is_pulse(R"(<EVENT type="msg" from="a">PULSE_TRIGGER</EVENT>)"));
    EXPECT_FALSE(live::wrapper::is_pulse(""));
}

// 86400 seconds is exactly one day and is not yet due; one second more is due.
TEST(DailyRefresh, StrictlyMoreThanADay) {
    EXPECT_FALSE(live::wrapper::daily_refresh_due(std::chrono::seconds(86400)));
    EXPECT_TRUE(live::wrapper::daily_refresh_due(std::chrono::seconds(86401)));
    EXPECT_FALSE(live::wrapper::daily_refresh_due(std::chrono::seconds(0)));
}

// The pause doubles once per failure after the first and is then capped at most. With first at
// 1000 ms, 5 failures give 1000 × 2^4 = 16000 ms, and 6 give 32000 ms, cut to 30000. Zero and one
// failure both give first, and a first above most gives most. The last two cases require huge
// counts and durations to saturate at most rather than overflow.
TEST(InnerPoll, RetryPauseDoublesUpToTheMost) {
    using std::chrono::milliseconds;
    const struct {
        std::uint32_t failures;
        milliseconds first, most, pause;
    } cases[] = {
        {0, milliseconds(1000), milliseconds(30000), milliseconds(1000)},
        {1, milliseconds(1000), milliseconds(30000), milliseconds(1000)},
        {2, milliseconds(1000), milliseconds(30000), milliseconds(2000)},
        {5, milliseconds(1000), milliseconds(30000), milliseconds(16000)},
        {6, milliseconds(1000), milliseconds(30000), milliseconds(30000)},
        {UINT32_MAX, milliseconds(1000), milliseconds(30000), milliseconds(30000)},
        {3, milliseconds(50000), milliseconds(30000), milliseconds(30000)},
        {UINT32_MAX, milliseconds::max() / 3, milliseconds::max() / 2, milliseconds::max() / 2},
    };
    for (const auto& c : cases)
        EXPECT_EQ(live::wrapper::poll_retry_pause(c.failures, c.first, c.most), c.pause)
            << c.failures << " " << c.first.count() << " " << c.most.count();
}

// "--" ends the options, so the psyche name and "listen" are read as positionals even if a name
// begins with a dash.
TEST(InnerPoll, ArgumentsEndPositionalsAfterTheSeparator) {
    EXPECT_EQ(live::wrapper::inner_poll::inner_poll_args("t-psyche", 1200),
              (std::vector<std::string>{"poll", "--psyche", "--pulse-interval", "1200", "--once",
                                        "--", "t-psyche", "listen"}));
}

TEST(PassiveContext, OnlyAlarmsStillAheadInFileOrder) {
    using live::wrapper::inner_poll::render_passive_context;
    const std::int64_t now = 1'000'000;
    const std::filesystem::path path = "/h/pulses/t.json";
    const std::string head = "\n[PASSIVE_CONTEXT kind=\"OUTSTANDING_PULSES\"]\n";
    const std::string tail = "File path: /h/pulses/t.json\n[/PASSIVE_CONTEXT]\n";
    struct Case {
        std::string json;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"not json", ""},
        {"{}", ""},
        {"[]", ""},
        {R"([{"epoch":999990,"message":"a"},{"epoch":996400,"message":"b"}])", ""},
        {R"([{"epoch":1000000,"message":"due now"}])", ""},
        {R"([{"epoch":999900,"message":"expired"},{"epoch":1003600,"message":"future"}])",
         head + "  epoch 1003600: \"future\"\n" + tail},
        {R"([{"epoch":1000010,"message":"a"},{"epoch":1000005,"message":"b"}])",
         head + "  epoch 1000010: \"a\"\n  epoch 1000005: \"b\"\n" + tail},
        {R"([{"epoch":1000010,"message":"two\nlines \"q\" \\ \u0000 \u0301x é"}])",
         head + "  epoch 1000010: \"two\\nlines \\\"q\\\" \\\\ \\0 \\u{301}x é\"\n" + tail},
        {R"([{"epoch":1000010.5,"message":"float"},{"epoch":1000010},{"message":"m"},7,{"epoch":1000011,"message":"ok"}])",
         head + "  epoch 1000011: \"ok\"\n" + tail},
    };
    for (const auto& c : cases)
        EXPECT_EQ(render_passive_context(c.json, now, path), c.want) << c.json;
}

TEST(WrapperLog, TimeInBracketsThenTheText) {
    // Pinning the zone to UTC makes 32707 = 9 × 3600 + 5 × 60 + 7 seconds print as 09:05:07.
    testsupport::ScopedTz tz("UTC");
    EXPECT_EQ(platform::log_file::line(32707, "poll iteration 1 starting"),
              "[09:05:07] poll iteration 1 starting\n");
}

// A JSON document yields its result only when that is non-blank and is_error is not true. Output
// that is not JSON is taken as plain text with its trailing line break trimmed.
TEST(ClaudeAnswer, ResultTextOfTheDocumentOrPlainText) {
    using live::wrapper::claude::answer_from_output;
    struct Case {
        std::string out;
        std::optional<std::string> want;
    };
    const std::vector<Case> cases = {
        {R"({"type":"result","result":"hello <zib:reply>x</zib:reply>","session_id":"s"})",
         "hello <zib:reply>x</zib:reply>"},
        {R"({"result":""})", std::nullopt},
        {R"({"result":"  \n"})", std::nullopt},
        {R"({"is_error":true,"result":"API Error"})", std::nullopt},
        {R"({"type":"result"})", std::nullopt},
        {"", std::nullopt},
        {"plain answer\n", "plain answer"},
    };
    for (const auto& c : cases) EXPECT_EQ(answer_from_output(c.out), c.want) << c.out;
}

// The Self's session id and env file are dropped, and ZIB_UNDER_WRAPPER is forced to "1" even when
// already set to "0". Other pairs such as PATH pass through in order.
TEST(ClaudeRun, PsycheEnvironmentDropsTheSelfsSessionAndMarksTheWrapper) {
    const auto env = live::wrapper::claude::psyche_env({{"PATH", "/bin"},
                                                        {"ZIB_SESSION_ID", "s"},
                                                        {"CLAUDE_ENV_FILE", "/e"},
                                                        {"ZIB_UNDER_WRAPPER", "0"}});
    EXPECT_EQ(env, (platform::spawn::EnvPairs{{"PATH", "/bin"}, {"ZIB_UNDER_WRAPPER", "1"}}));
}

// A fresh run starts with -p, --session-id and the UUID, then --output-format json. A turn puts
// --resume and the session in that place instead. --name may come anywhere but must be followed by
// the session's name.
TEST(ClaudeRun, CommandLinesOfAFreshSessionAndOfATurn) {
    using namespace live::wrapper::claude;
    const auto fresh =
        fresh_session_args("11111111-2222-4333-8444-555555555555", "t-psyche-0-00-00");
    ASSERT_GE(fresh.size(), 7u);
    EXPECT_EQ(
        std::vector<std::string>(fresh.begin(), fresh.begin() + 5),
        (std::vector<std::string>{"-p", "--session-id", "11111111-2222-4333-8444-555555555555",
                                  "--output-format", "json"}));
    const auto name = std::find(fresh.begin(), fresh.end(), "--name");
    ASSERT_NE(name, fresh.end());
    EXPECT_EQ(*(name + 1), "t-psyche-0-00-00");
    // Every run names the agent, so that its hooks can tell it from the Self's session.
    for (const auto& args : {fresh, resume_args("u")}) {
        const auto agent = std::find(args.begin(), args.end(), "--agent");
        ASSERT_NE(agent, args.end());
        // agent + 1 is checked against end before it is read, since --agent could be the last
        // argument.
        ASSERT_NE(agent + 1, args.end());
        EXPECT_EQ(*(agent + 1), PSYCHE_AGENT_NAME);
        const auto agents = std::find(args.begin(), args.end(), "--agents");
        ASSERT_NE(agents, args.end());
        // The argument after --agents must contain the agent name in double quotes.
        EXPECT_NE((agents + 1)->find(std::string("\"") + PSYCHE_AGENT_NAME + "\""),
                  std::string::npos);
    }
    const auto turn = resume_args("u");
    EXPECT_EQ(std::vector<std::string>(turn.begin(), turn.begin() + 5),
              (std::vector<std::string>{"-p", "--resume", "u", "--output-format", "json"}));
}

// The shipped instructions must describe both markers and the passive context block, and keep the
// phrase saying such context is for awareness only.
TEST(ClaudeRun, StandingInstructionsShipWithTheProgram) {
    const auto text = live::wrapper::psyche_md();
    EXPECT_NE(text.find("<zib:reply>"), std::string_view::npos);
    EXPECT_NE(text.find("<zib:notify>"), std::string_view::npos);
    EXPECT_NE(text.find("[PASSIVE_CONTEXT"), std::string_view::npos);
    EXPECT_NE(text.find("awareness only, never"), std::string_view::npos);
}

// The round trip between steady_clock and Unix seconds may be off by up to 2 seconds, from
// whole-second rounding and the clocks' drift. A future epoch maps to the present, not to a later
// point.
TEST(Lifecycle, TimePointsSurviveTheRoundTripThroughUnixSeconds) {
    using namespace live::wrapper::lifecycle;
    const auto now = std::chrono::steady_clock::now();
    const auto back = epoch_to_instant(instant_to_epoch(now));
    EXPECT_LE(std::chrono::abs(back - now), std::chrono::seconds(2));
    const auto earlier = now - std::chrono::seconds(100);
    EXPECT_LE(std::chrono::abs(epoch_to_instant(instant_to_epoch(earlier)) - earlier),
              std::chrono::seconds(2));
    // The future reads as now.
    EXPECT_LE(std::chrono::abs(epoch_to_instant(9999999999) - std::chrono::steady_clock::now()),
              std::chrono::seconds(2));
}

TEST(Lifecycle, EpochsOlderThanTheMonotonicClockKeepTheirAge) {
    using namespace live::wrapper::lifecycle;
    using std::chrono::seconds;
    const auto now = std::chrono::steady_clock::now();
    // Older than the clock's own reading, whatever the machine's uptime.
    const auto age = std::chrono::duration_cast<seconds>(now.time_since_epoch()) + seconds(1000);
    const auto old = epoch_to_instant(instant_to_epoch(now) - age.count());
    EXPECT_LE(std::chrono::abs((now - old) - age), seconds(2));
    EXPECT_GE(std::chrono::steady_clock::now() - old, seconds(1000));

    // An age no duration can hold is cut short without overflowing, still long ago.
    for (const std::int64_t epoch : {std::int64_t{INT64_MIN}, std::int64_t{-9000000000000000000}}) {
        const auto far = epoch_to_instant(epoch);
        EXPECT_LT(far, now);
        EXPECT_GT(std::chrono::steady_clock::now() - far, std::chrono::hours(24 * 365 * 100));
    }
}

}  // namespace
