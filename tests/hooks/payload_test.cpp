// The one reader of Claude Code's hook payloads, and the perch a hook's session owns.
#include "hooks/payload.hpp"

#include <gtest/gtest.h>

#include "support/perch_fixture.hpp"
#include "support/test_support.hpp"

using namespace hooks::payload;

namespace {

using Keys = std::vector<std::optional<std::string>>;
constexpr const char* kPayloadSid = "0e8f6c2a-3b1d-4c5e-9f70-a1b2c3d4e5f6";

}  // namespace

TEST(HookPayload, AStepReadsOnlyItsOwnKeys) {
    const std::vector<std::string_view> keys = {"source", "agent_type"};
    const std::vector<std::pair<std::string, Keys>> cases = {
        {"", {std::nullopt, std::nullopt}},
        {"not json", {std::nullopt, std::nullopt}},
        {"{}", {std::nullopt, std::nullopt}},
        {R"(["source"])", {std::nullopt, std::nullopt}},
        {R"({"source":"clear"})", {"clear", std::nullopt}},
        {R"({"source":"clear","agent_type":"psyche"})", {"clear", "psyche"}},
        {R"({"source":null,"agent_type":""})", {std::nullopt, ""}},
        // A step's own key twice, or of another type, leaves the step with none of its keys.
        {R"({"source":"clear","source":"startup"})", {std::nullopt, std::nullopt}},
        {R"({"agent_type":"a","source":"clear","agent_type":"a"})", {std::nullopt, std::nullopt}},
        {R"({"source":"clear","agent_type":7})", {std::nullopt, std::nullopt}},
        // Keys of no interest to the step, nested keys neither, are no business of the step,
        // repeated or not.
        {R"({"source":"clear","cwd":1,"x":{"source":"y","source":"z"}})", {"clear", std::nullopt}},
        {R"({"source":"clear","cwd":1,"cwd":2})", {"clear", std::nullopt}},
        {R"({"session_id":"a","source":"compact","session_id":"b"})", {"compact", std::nullopt}},
        {"{\"source\":\"cl\xff\"}", {std::nullopt, std::nullopt}},
    };
    for (const auto& [payload, want] : cases) EXPECT_EQ(read_keys(payload, keys), want) << payload;
}

TEST(HookPayload, SessionIdIsTakenOnlyInClaudeShape) {
    struct Case {
        std::string payload;
        std::optional<std::string> sid;
        bool refused;
        bool subagent;
    };
    const std::string ok = kPayloadSid;
    const std::vector<Case> cases = {
        {R"({"session_id":")" + ok + R"(","hook_event_name":"PreToolUse"})", ok, false, false},
        {R"({"session_id":"0E8F6C2A-3B1D-4C5E-9F70-A1B2C3D4E5F6"})",
         "0E8F6C2A-3B1D-4C5E-9F70-A1B2C3D4E5F6", false, false},
        {R"({"session_id":")" + ok + R"(","agent_id":"a1","agent_type":"Explore"})", ok, false,
         true},
        // Another key repeated leaves the session id standing, for every hook alike.
        {R"({"session_id":")" + ok + R"(","cwd":"a","cwd":"b"})", ok, false, false},
        {R"({"session_id":")" + ok + R"(","session_id":")" + ok + R"("})", std::nullopt, true,
         false},
        {R"({"session_id":"../../etc/passwd"})", std::nullopt, true, false},
        {R"({"session_id":"0e8f6c2a-3b1d-4c5e-9f70-a1b2c3d4e5f\n"})", std::nullopt, true, false},
        {R"({"session_id":"0e8f6c2a-3b1d-4c5e-9f70-a1b2c3d4e5f\u0000"})", std::nullopt, true,
         false},
        {R"({"session_id":"0e8f6c2a3b1d4c5e9f70a1b2c3d4e5f6aaaa"})", std::nullopt, true, false},
        {R"({"session_id":42})", std::nullopt, true, false},
        {R"({"session_id":null,"agent_id":null})", std::nullopt, false, false},
        {R"({"session_id":""})", std::nullopt, false, false},
        {R"({"hook_event_name":"UserPromptSubmit","prompt":"hi"})", std::nullopt, false, false},
        {"not json", std::nullopt, false, false},
        {"", std::nullopt, false, false},
        {"[1,2]", std::nullopt, false, false},
    };
    for (const auto& c : cases) {
        const Payload p = Payload::parse(c.payload);
        const SessionRef ref = session_ref(p);
        EXPECT_EQ(ref.id, c.sid) << c.payload;
        EXPECT_EQ(ref.refused.has_value(), c.refused) << c.payload;
        EXPECT_EQ(p.has("agent_id"), c.subagent) << c.payload;
    }
    // Where the id only goes into an environment line, any shape without a control character.
    EXPECT_EQ(session_ref(Payload::parse(R"({"session_id":"plain"})"), false).id, "plain");
    EXPECT_TRUE(session_ref(Payload::parse(R"({"session_id":"a\nb"})"), false).refused);
}

TEST(HookPayload, ThePayloadsSessionDecidesNeverTheEnvironment) {
    testsupport::TempHome home;
    perchtest::make_perch({.id = "alice", .session = kPayloadSid});
    perchtest::make_perch({.id = "bob", .session = "11111111-2222-3333-4444-555555555555"});
    const SessionRef alice{.id = kPayloadSid, .refused = std::nullopt};
    EXPECT_EQ(session_perch(alice), "alice");
    // A `claude` started from bob's shell inherits bob's id; its hooks must still not be bob's.
    testsupport::ScopedEnv env("ZIB_SESSION_ID", "11111111-2222-3333-4444-555555555555");
    EXPECT_EQ(session_perch(alice), "alice");
    EXPECT_EQ(session_perch({.id = "99999999-2222-3333-4444-555555555555", .refused = {}}),
              std::nullopt);
    // No id at all: only the Claude Code process above could tell, and this test has none.
    EXPECT_EQ(session_perch({}), std::nullopt);
}
