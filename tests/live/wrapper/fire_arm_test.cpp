// The FIRE_ECHO_COMMUNE_NOW control message: its parser, the session-id shape, and the arm
// driven by a dispatcher that records its calls.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cmd/poll.hpp"
#include "hooks/session_start.hpp"
#include "live/wrapper/arms.hpp"
#include "messaging/event.hpp"

namespace {

using live::wrapper::FireEchoCommuneNow;
using live::wrapper::parse_fire_echo_commune_now;

// An id in the 8-4-4-4-12 hex shape that the parser requires for prior_session.
constexpr char kId[] = "12345678-1234-1234-1234-123456789012";

// Appends the caller's items directly, so each items string begins with its own separator.
std::string body(std::string_view items) {
    return "FIRE_ECHO_COMMUNE_NOW prior_session=" + std::string(kId) + std::string(items);
}

// The message as the psyche's poll hands it on: inside an ordinary envelope from `from`.
std::string wrapped(std::string_view text, std::string_view from = "t") {
    // The text is escaped as an event body, so any line break or markup inside it changes what the
    // parser sees.
    return "<EVENT type=\"msg\" from=\"" + std::string(from) + "\">" +
           messaging::event::event_body_escape(text) + "</EVENT>";
}

// Accepted: a bare or enveloped request, a lowercase token, runs of spaces or a tab between items,
// and upper-case hex in the id. Refused: a missing item, a bad id, a value other than clear or
// compact, a forward_to_self value other than lowercase true or false, a key in another case, or a
// missing token.
TEST(FireEchoCommuneNowParse, ItemsInAnyFormTheSenderOrAnEnvelopeGives) {
    const FireEchoCommuneNow clear{kId, true, "clear"};
    const std::pair<std::string, std::optional<FireEchoCommuneNow>> cases[] = {
        {body(" forward_to_self=true source=clear"), clear},
        {body(" forward_to_self=true source=compact"), FireEchoCommuneNow{kId, true, "compact"}},
        {body(" forward_to_self=false source=clear"), FireEchoCommuneNow{kId, false, "clear"}},
        {wrapped(body(" forward_to_self=true source=clear")), clear},
        {"fire_echo_commune_now prior_session=" + std::string(kId) +
             " forward_to_self=true source=clear",
         clear},
        {"FIRE_ECHO_COMMUNE_NOW  prior_session=" + std::string(kId) +
             "  forward_to_self=true\tsource=clear\xe2\x80\x83",
         clear},
        // Items in any order, unknown keys and pieces without "=" ignored.
        {"FIRE_ECHO_COMMUNE_NOW source=clear extra forward_to_self=true x=1 =2 prior_session=" +
             std::string(kId),
         clear},
        {"FIRE_ECHO_COMMUNE_NOW prior_session=ABCDEF12-3456-789A-BCDE-F12345678901 "
         "forward_to_self=true source=clear",
         FireEchoCommuneNow{"ABCDEF12-3456-789A-BCDE-F12345678901", true, "clear"}},
        // A repeated key: the later valid value wins, a later invalid one spoils the parse.
        {body(" forward_to_self=false source=clear forward_to_self=true"), clear},
        {body(" forward_to_self=true source=clear prior_session=nope"), std::nullopt},
        {"FIRE_ECHO_COMMUNE_NOW prior_session=not-a-uuid forward_to_self=true source=clear",
         std::nullopt},
        {"FIRE_ECHO_COMMUNE_NOW forward_to_self=true source=clear", std::nullopt},
        {body(" forward_to_self=true"), std::nullopt},
        {body(" source=clear"), std::nullopt},
        {body(" forward_to_self=true source=neither_clear_nor_compact"), std::nullopt},
        {body(" forward_to_self=yes source=clear"), std::nullopt},
        {body(" forward_to_self=TRUE source=clear"), std::nullopt},
        {body(" forward_to_self=true Source=clear"), std::nullopt},  // key case matters
        {"FIRE_ECHO_COMMUNE_NOW PRIOR_SESSION=" + std::string(kId) +
             " forward_to_self=true source=clear",
         std::nullopt},
        // Nothing after a "<" is seen: a line break in an envelope ends the request there.
        {wrapped(body("\nforward_to_self=true source=clear")), std::nullopt},
        {body(" forward_to_self=true</EVENT> source=clear"), std::nullopt},
        {"prior_session=" + std::string(kId) + " forward_to_self=true source=clear", std::nullopt},
        {"", std::nullopt},
    };
    // Each case is labelled with its input when it fails.
    for (const auto& [msg, want] : cases) EXPECT_EQ(parse_fire_echo_commune_now(msg), want) << msg;
}

// The body built by the session-start hook for "compact" starts with the shared prefix and, once
// wrapped as a message from the Self, parses with forward_to_self true.
TEST(FireEchoCommuneNowParse, TheSessionStartHookWritesWhatTheArmReads) {
    const auto sent = hooks::session_start::build_fire_echo_commune_body(kId, "compact");
    ASSERT_TRUE(sent);
    EXPECT_TRUE(sent->starts_with(messaging::event::FIRE_ECHO_COMMUNE_NOW_PREFIX));
    EXPECT_EQ(parse_fire_echo_commune_now(wrapped(*sent)),
              (FireEchoCommuneNow{kId, true, "compact"}));
}

// Records every dispatch and log line, and reports "t" as the Self's id, so only envelopes from
// "t" count as coming from the Self.
class Recorder : public live::wrapper::FireDispatcher {
  public:
    void dispatch_force(const std::string& prior_uuid, bool forward_to_self,
                        const std::string& source) const override {
        dispatched.push_back({prior_uuid, forward_to_self, source});
    }
    void log_line(std::string_view msg) const override { lines.emplace_back(msg); }
    std::string_view self_agent_id() const override { return "t"; }

    mutable std::vector<FireEchoCommuneNow> dispatched;
    mutable std::vector<std::string> lines;
};

constexpr char kReceived[] = "[FIRE-EC] received FIRE_ECHO_COMMUNE_NOW control message";

// A message counts as a request only when the token is followed by exactly one space. The arm then
// needs an ordinary msg envelope from exactly "t" and a successful parse. Two spaces, or the token
// in prose, make the arm ignore the message silently, although the parser itself accepts two
// spaces.
TEST(FireEchoCommuneArm, ActsOnlyOnAParsedRequestFromTheSelf) {
    const std::string valid = body(" forward_to_self=false source=compact");
    const std::string parse_failed =
        "[FIRE-EC] payload parse failed (body_len={}); falling "
        "through to MSG dispatch";
    const std::string not_self =
        "[FIRE-EC] not sent by the Self (body_len={}); falling through to MSG dispatch";
    struct Case {
        std::string name;
        std::string msg;
        bool taken;
        std::vector<std::string> lines;  // "{}" stands for the message's length
    };
    const Case cases[] = {
        {"valid request from the Self",
         wrapped(valid),
         true,
         {kReceived, "[FIRE-EC] dispatching: prior_session=" + std::string(kId) +
                         " forward_to_self=false source=compact"}},
        {"id that is no session id",
         wrapped("FIRE_ECHO_COMMUNE_NOW prior_session=not-a-uuid "
                 "forward_to_self=true source=clear"),
         false,
         {kReceived, parse_failed}},
        {"key in capitals passes the arm, not the parse",
         wrapped("FIRE_ECHO_COMMUNE_NOW PRIOR_SESSION=" + std::string(kId) +
                 " forward_to_self=true source=clear"),
         false,
         {kReceived, parse_failed}},
        {"someone other than the Self", wrapped(valid, "mallory"), false, {kReceived, not_self}},
        {"the psyche itself", wrapped(valid, "t-psyche"), false, {kReceived, not_self}},
        {"anonymous sender", wrapped(valid, ""), false, {kReceived, not_self}},
        {"a bare body names no sender", valid, false, {kReceived, not_self}},
        {"the Self's id in another envelope type",
         "<EVENT type=\"echo_commune\" from=\"t\" timestamp=\"x\" note=\"n\">" + valid + "</EVENT>",
         false,
         {kReceived, not_self}},
        {"ordinary greeting", wrapped("hi there"), false, {}},
        {"the token mentioned in prose",
         wrapped("what is FIRE_ECHO_COMMUNE_NOW? FIRE_ECHO_COMMUNE_NOW is a control message"),
         false,
         {}},
        {"two spaces after the token",
         wrapped("FIRE_ECHO_COMMUNE_NOW  prior_session=" + std::string(kId) +
                 " forward_to_self=true source=clear"),
         false,
         {}},
    };
    // A fresh recorder per case keeps records apart, and the trace names the failing case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Recorder recorder;
        EXPECT_EQ(live::wrapper::handle_fire_echo_commune_arm(recorder, c.msg), c.taken);
        std::vector<std::string> want;
        // The length written into the expected lines is that of the whole message passed to the
        // arm, envelope included.
        for (auto line : c.lines) {
            if (const auto at = line.find("{}"); at != std::string::npos)
                line.replace(at, 2, std::to_string(c.msg.size()));
            want.push_back(line);
        }
        EXPECT_EQ(recorder.lines, want);
        // Only the valid request is taken, and it must be dispatched exactly once with the parsed
        // values.
        if (c.taken) {
            ASSERT_EQ(recorder.dispatched.size(), 1u);
            EXPECT_EQ(recorder.dispatched[0], (FireEchoCommuneNow{kId, false, "compact"}));
        } else {
            EXPECT_TRUE(recorder.dispatched.empty());
        }
    }
}

}  // namespace
