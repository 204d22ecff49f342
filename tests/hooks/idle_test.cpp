// The idle marker: written in the psyche's folder only for a live Self with a session and an
// online psyche, never inside an echo-commune run, and never from anywhere else.
#include "hooks/idle.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "state/zibery.hpp"
#include "support/perch_fixture.hpp"
#include "support/platform_skip.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using hooks::idle::write_more_done_sentinel;

namespace {

constexpr const char* kIdleSid = "2f1e0d9c-8b7a-4654-9321-0fedcba98765";

// The defaults describe the one setup that writes a marker. Each case changes one or two fields
// and says whether a marker is expected.
struct IdleCase {
    const char* name;
    bool record = true;
    std::string state = "live";
    std::string session = kIdleSid;
    bool psyche_ready = true;
    std::optional<std::string> echo_commune = std::nullopt;
    bool marker = false;
};

}  // namespace

// Each case checks both sides: whether the psyche's folder gets the marker, and that the Self's
// folder never does.
TEST(HookIdle, MarkerOnlyForALiveSelfWithSessionAndOnlinePsyche) {
    const std::vector<IdleCase> cases = {
        {.name = "everything in place", .marker = true},
        {.name = "no record", .record = false},
        {.name = "listener", .state = "listener"},
        {.name = "working", .state = "working"},
        {.name = "empty session", .session = ""},
        {.name = "psyche offline", .psyche_ready = false},
        {.name = "inside the summariser", .echo_commune = "1"},
        {.name = "summariser flag 0 counts", .echo_commune = "0"},
        {.name = "empty flag is unset", .echo_commune = "", .marker = true},
    };
    // A fresh home for each case keeps one case's marker or perches from carrying over into the
    // next.
    for (const auto& c : cases) {
        testsupport::TempHome home;
        // nullopt unsets the variable and "" sets it empty. The cases show that an empty value
        // counts as unset while "0" still counts as set.
        testsupport::ScopedEnv echo("ZIB_ECHO_COMMUNE", c.echo_commune);
        // Without a record there is no ada perch at all. The psyche's perch is made in every case.
        if (c.record) perchtest::make_perch({.id = "ada", .state = c.state, .session = c.session});
        perchtest::make_perch({.id = "ada-psyche", .state = "psyche", .ready = c.psyche_ready});
        write_more_done_sentinel("ada");
        const fs::path marker = home.zibery() / "ada-psyche" / ".more-done";
        EXPECT_EQ(fs::exists(marker), c.marker) << c.name;
        if (c.marker) {
            // The marker carries no content, so its size must be zero.
            EXPECT_EQ(fs::file_size(marker), 0u) << c.name;
        }
        EXPECT_FALSE(fs::exists(home.zibery() / "ada" / ".more-done")) << c.name;
    }
}

// After junk is written into the marker, a second call must empty the same file rather than
// replace it.
TEST(HookIdle, ASecondCallEmptiesTheSameFileInPlace) {
    testsupport::TempHome home;
    perchtest::make_perch({.id = "ada", .state = "live", .session = kIdleSid});
    perchtest::make_perch({.id = "ada-psyche", .state = "psyche"});
    write_more_done_sentinel("ada");
    const fs::path marker = home.zibery() / "ada-psyche" / ".more-done";
    const auto before = testsupport::file_identity(marker);
    ASSERT_TRUE(before);
    testsupport::write_file(marker, "junk");
    write_more_done_sentinel("ada");
    EXPECT_EQ(fs::file_size(marker), 0u);
    EXPECT_EQ(testsupport::file_identity(marker), before)
        << "never replaced: the cadence counts from creation";
}

// ZIB_SESSION_ID is unset, so the hook can only find ada through the session_id in its stdin
// payload.
TEST(HookIdle, TheHookFindsTheSessionsPerchAndPrintsNothing) {
    testsupport::TempHome home;
    perchtest::make_perch({.id = "ada", .state = "live", .session = kIdleSid});
    perchtest::make_perch({.id = "ada-psyche", .state = "psyche"});
    const std::string payload = std::string(R"({"session_id":")") + kIdleSid +
                                R"(","hook_event_name":"Notification","message":"Claude is )"
                                R"(waiting for your input","notification_type":"idle_prompt"})";
    const auto r = testsupport::run_zib(
        {"hook-idle"},
        {.stdin_text = payload,
         .env = {{"ZIB_SESSION_ID", std::nullopt}, {"ZIB_ECHO_COMMUNE", std::nullopt}}});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(fs::exists(home.zibery() / "ada-psyche" / ".more-done"));

    // A psyche's run going idle names its agent: the Self is not marked idle for it.
    fs::remove(home.zibery() / "ada-psyche" / ".more-done");
    // The payload's closing brace is dropped so that agent_type can be appended inside the same
    // object.
    const auto psyche = testsupport::run_zib(
        {"hook-idle"},
        {.stdin_text = payload.substr(0, payload.size() - 1) + R"(,"agent_type":"zib-psyche"})",
         .env = {{"ZIB_SESSION_ID", std::nullopt}, {"ZIB_ECHO_COMMUNE", std::nullopt}}});
    EXPECT_EQ(psyche.exit_code, 0);
    EXPECT_EQ(psyche.out + psyche.err, "");
    EXPECT_FALSE(fs::exists(home.zibery() / "ada-psyche" / ".more-done"));
}

// The marker's path is a symlink to a file outside the home. The hook must leave both the target's
// contents and the link itself in place.
TEST(HookIdle, AMarkerIsNeverWrittenThroughALink) {
    ZIB_SKIP_ON_WINDOWS(testsupport::kNoSymlinksUnderWine);
    testsupport::TempHome home;
    testsupport::TempDir outside;
    perchtest::make_perch({.id = "ada", .state = "live", .session = kIdleSid});
    perchtest::make_perch({.id = "ada-psyche", .state = "psyche"});
    const fs::path precious = outside.path() / "precious";
    testsupport::write_file(precious, "keep me");
    const fs::path marker = home.zibery() / "ada-psyche" / ".more-done";
    fs::create_symlink(precious, marker);
    // The payload carries only session_id, which is enough to find ada's perch.
    const auto r = testsupport::run_zib(
        {"hook-idle"},
        {.stdin_text = std::string(R"({"session_id":")") + kIdleSid + R"("})",
         .env = {{"ZIB_SESSION_ID", std::nullopt}, {"ZIB_ECHO_COMMUNE", std::nullopt}}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(testsupport::read_file(precious), "keep me");
    EXPECT_TRUE(fs::is_symlink(marker));
}
