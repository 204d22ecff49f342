// The hook-side lookup of a session's perch, on real perch folders.
#include "state/session_lookup.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>

#include "base/path_text.hpp"
#include "base/time.hpp"
#include "cmd/perch_commands.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "platform/self_exe.hpp"
#include "platform/this_process.hpp"
#include "state/perch.hpp"
#include "support/perch_fixture.hpp"
#include "support/wine.hpp"

namespace fs = std::filesystem;
using namespace state::session_lookup;
using perchtest::make_perch;
using perchtest::make_perch_raw;
using perchtest::PerchSpec;
using perchtest::present;
using testsupport::read_file;
using testsupport::write_file;

namespace {

std::vector<std::string> self_ids() {
    const auto perches = list_self_perches();
    EXPECT_TRUE(perches);
    std::vector<std::string> ids;
    for (const auto& p : perches.value_or(std::vector<SelfPerch>{})) ids.push_back(p.first);
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::uint32_t my_claude_pid() {
    const auto parent = platform::process::get_parent_pid();
    EXPECT_TRUE(parent);
    return parent.value_or(0);
}

}  // namespace

TEST(HookLookup, SelfPerchesLeaveOutPsycheSpineTouchAndUnusableFolders) {
    testsupport::TempHome home;
    for (const char* state : {"listener", "capsule", "live", "working", "psyche", "spine", "touch"})
        make_perch({.id = std::string("p-") + state, .state = state});
    make_perch({.id = "asleep", .ready = false});
    make_perch_raw("malformed", "{not valid json");
    make_perch_raw("legacy", R"({
        "zib_id": "legacy", "started": "2026-01-01 00:00:00 PST", "mode": "listen",
        "pid": 1234, "session_id": "", "state": "live"
    })");
    // Lookups build paths from the record's id: it must name its own folder.
    make_perch_raw("elsewhere", perchtest::record_text({.id = "p-listener"}));
    make_perch_raw("escape", perchtest::record_text({.id = "../escape"}));
    write_file(home.zibery() / "stray-file", "");

    EXPECT_EQ(self_ids(), (std::vector<std::string>{"legacy", "p-capsule", "p-listener", "p-live",
                                                    "p-working"}));
}

TEST(HookLookup, ByParentPidMatchesTheRecordedClaudeProcess) {
    if (testsupport::ran_under_claude_host()) return;
    testsupport::TempHome home;
    const std::uint32_t claude = my_claude_pid();
    make_perch({.id = "no-parent"});
    make_perch({.id = "someone-else", .parent_pid = claude + 1});
    EXPECT_EQ(find_perch_by_parent_pid(), std::nullopt);
    make_perch({.id = "mine-asleep", .ready = false, .parent_pid = claude});
    make_perch({.id = "mine-psyche", .state = "psyche", .parent_pid = claude});
    EXPECT_EQ(find_perch_by_parent_pid(), std::nullopt);
    make_perch({.id = "mine", .parent_pid = claude});
    EXPECT_EQ(find_perch_by_parent_pid(), "mine");
}

TEST(HookLookup, PatchSessionIdKeepsEveryOtherKey) {
    testsupport::TempHome home;
    const fs::path dir = make_perch({.id = "p",
                                     .session = "old",
                                     .parent_pid = 7,
                                     .extra = R"(,"custom":[1,{"a":"é"}],"cwd":"/w")"});
    const std::string before = read_file(dir / "info.json");
    ASSERT_TRUE(patch_session_id("p", "new-session"));
    std::string expected = before;
    expected.replace(expected.find("\"old\""), 5, "\"new-session\"");
    EXPECT_EQ(read_file(dir / "info.json"), expected);

    struct Bad {
        const char* id;
        std::string record;  // empty: no record at all
    };
    make_perch_raw("broken", "{\"zib_id\":\"broken\"");
    make_perch_raw("partial", R"({"zib_id":"partial","session_id":"x"})");
    for (const Bad& bad :
         {Bad{"../p", ""}, Bad{"missing", ""}, Bad{"broken", "{\"zib_id\":\"broken\""},
          Bad{"partial", R"({"zib_id":"partial","session_id":"x"})"}}) {
        const auto r = patch_session_id(bad.id, "s");
        EXPECT_FALSE(r) << bad.id;
        if (!bad.record.empty()) {
            EXPECT_EQ(read_file(home.zibery() / bad.id / "info.json"), bad.record);
        }
    }
    EXPECT_NE(patch_session_id("../p", "s").error().find("invalid agent_id '../p'"),
              std::string::npos);
    EXPECT_FALSE(present(home.zibery() / "missing"));
}

// The cache's answer for `session`, or null when it holds none.
nlohmann::json cached_answer(const std::string& session) {
    const auto cache = nlohmann::json::parse(read_file(session_cache_path()));
    for (const auto& entry : cache.at("sessions"))
        if (entry.at("session_id") == session) return entry;
    return nullptr;
}

// A cache holding one answer, for a session with the perch `perch`.
std::string cache_of(const std::string& session, const std::string& perch) {
    return nlohmann::json{{"sessions", {{{"session_id", session}, {"perch_id", perch}}}}}.dump();
}

TEST(HookLookup, BySessionScansThenCaches) {
    testsupport::TempHome home;
    make_perch({.id = "a", .session = "S"});
    make_perch({.id = "b", .session = "S"});
    make_perch({.id = "c", .session = "T"});
    const auto first = find_perch_by_session("S");
    ASSERT_TRUE(first == "a" || first == "b");
    EXPECT_EQ(cached_answer("S"), (nlohmann::json{{"session_id", "S"}, {"perch_id", *first}}));
    EXPECT_EQ(find_perch_by_session("T"), "c");
    // Each session keeps its answer.
    EXPECT_EQ(cached_answer("S")["perch_id"], *first);
    EXPECT_EQ(cached_answer("T")["perch_id"], "c");

    // A cached answer wins while it holds.
    const std::string other = *first == "a" ? "b" : "a";
    write_file(session_cache_path(), cache_of("S", other));
    EXPECT_EQ(find_perch_by_session("S"), other);

    // ... and is dropped once its perch is offline or no longer names the session.
    fs::remove(home.zibery() / other / "ready");
    EXPECT_EQ(find_perch_by_session("S"), first);
    write_file(session_cache_path(), cache_of("S", "c"));
    EXPECT_EQ(find_perch_by_session("S"), first);

    // An id in the cache is checked before it names a folder.
    make_perch_raw("evil", perchtest::record_text({.id = "evil", .session = "S"}));
    write_file(session_cache_path(), cache_of("S", "../zibery/evil"));
    EXPECT_NE(find_perch_by_session("S"), "../zibery/evil");

    // A cache of another shape (an older build's one answer, garbage) answers nothing.
    for (const std::string& text :
         {nlohmann::json{{"session_id", "S"}, {"perch_id", "c"}}.dump(), std::string("{not json"),
          std::string(R"({"sessions":{"session_id":"S","perch_id":"c"}})"),
          std::string(R"({"sessions":[7,{"session_id":"S","perch_id":"c"}]})")}) {
        write_file(session_cache_path(), text);
        EXPECT_EQ(find_perch_by_session("S"), first) << text;
    }

    clear_session_cache();
    EXPECT_FALSE(present(session_cache_path()));
    clear_session_cache();  // a missing cache is fine
}

// A session without a perch is answered from the cache, without a walk over every perch, until
// a perch may have come to it: every way zib gives a session a perch renews the token the
// answer holds, so the next lookup walks again and finds it.
TEST(HookLookup, ANoPerchAnswerHoldsUntilAPerchMayHaveComeToTheSession) {
    using state::perch_record::PerchState;
    struct Case {
        const char* name;
        std::function<void()> before;  // what the session's perches are when it finds none
        std::function<void()> give;    // how it then gets "p"
    };
    const auto bring = [](const char* session) {
        ASSERT_TRUE(state::perch::bring_online("p", "listen", PerchState::Listener, std::nullopt,
                                               std::string(session)));
    };
    const auto edit = [](const std::function<void(state::perch_record::InfoJson&)>& change) {
        ASSERT_TRUE(state::perch::edit_record(state::zibery::perch_dir("p"),
                                              [&](state::perch_record::InfoJson& r) {
                                                  change(r);
                                                  return true;
                                              }));
    };
    // Online for another session; the Claude Code process above this test is not its.
    const auto elsewhere = [&](PerchState state) {
        ASSERT_TRUE(
            state::perch::bring_online("p", "listen", state, std::nullopt, std::string("T")));
        edit([](auto& r) {
            r.parent_pid.reset();
            r.parent_start.reset();
        });
    };
    const std::vector<Case> cases = {
        {"set up new", [] {}, [&] { bring("S"); }},
        {"set up again after a stop",
         [&] {
             bring("S");
             ASSERT_TRUE(state::perch::take_offline(state::zibery::perch_dir("p")));
         },
         [&] { bring("S"); }},
        {"online for another session, set up for this one",
         [&] { elsewhere(PerchState::Listener); }, [&] { bring("S"); }},
        {"its record edited to name the session", [&] { elsewhere(PerchState::Listener); },
         [&] { edit([](auto& r) { r.session_id = "S"; }); }},
        {"a psyche's perch made a listener", [&] { elsewhere(PerchState::Psyche); },
         [&] {
             edit([](auto& r) {
                 r.state = PerchState::Listener;
                 r.session_id = "S";
             });
         }},
        {"the session id adopted", [&] { elsewhere(PerchState::Listener); },
         [] { ASSERT_TRUE(patch_session_id("p", "S")); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempHome home;
        make_perch({.id = "other", .session = "U"});
        c.before();
        ASSERT_EQ(find_perch_by_session("S"), std::nullopt);
        EXPECT_TRUE(cached_answer("S")["perch_id"].is_null());
        // A perch written by other means than zib's own is not seen: the answer came from the
        // cache, not from a walk.
        make_perch({.id = "by-hand", .session = "S"});
        EXPECT_EQ(find_perch_by_session("S"), std::nullopt);
        fs::remove_all(home.zibery() / "by-hand");

        c.give();
        EXPECT_EQ(find_perch_by_session("S"), "p");
        EXPECT_EQ(cached_answer("S")["perch_id"], "p");
    }
}

// What else ends a cached "no perch": its age, another Claude Code process above, a token
// that is not the current one; and the edits that cannot give a session a perch keep it.
TEST(HookLookup, ANoPerchAnswerIsDroppedWhenOldOrNotThisProcesssOrOfAnotherToken) {
    testsupport::TempHome home;
    make_perch({.id = "p", .session = "T"});
    ASSERT_EQ(find_perch_by_session("S"), std::nullopt);
    const nlohmann::json answer = cached_answer("S");
    ASSERT_TRUE(answer["perch_id"].is_null());
    // An edit that moves no perch to any session leaves the answer standing.
    ASSERT_TRUE(state::perch::edit_record(home.zibery() / "p", [](auto& r) {
        r.pid = state::perch_record::PidValue::Text("BUSY");
        r.agent_id = "a";
        return true;
    }));
    make_perch({.id = "by-hand", .session = "S"});
    EXPECT_EQ(find_perch_by_session("S"), std::nullopt);

    struct Case {
        const char* name;
        const char* key;
        nlohmann::json value;
    };
    const std::int64_t now = base::time::now_epoch_secs();
    for (const Case& c :
         {Case{"30 s old", "at", now - 30}, Case{"from the future", "at", now + 60},
          Case{"another process", "parent_pid", 4294967295u},
          Case{"another token", "perches", "1-2"}, Case{"no token", "perches", nullptr}}) {
        nlohmann::json entry = answer;
        entry[c.key] = c.value;
        write_file(session_cache_path(), nlohmann::json{{"sessions", {entry}}}.dump());
        EXPECT_EQ(find_perch_by_session("S"), "by-hand") << c.name;
    }
}

TEST(HookLookup, TheCacheKeepsTheAnswersOfManySessions) {
    testsupport::TempHome home;
    make_perch({.id = "p", .session = "S0"});
    for (int i = 0; i < 70; ++i)
        EXPECT_EQ(find_perch_by_session("S" + std::to_string(i)),
                  i == 0 ? std::optional<std::string>("p") : std::nullopt);
    // The newest 64, newest first.
    const auto cache = nlohmann::json::parse(read_file(session_cache_path()));
    ASSERT_EQ(cache["sessions"].size(), 64u);
    EXPECT_EQ(cache["sessions"][0]["session_id"], "S69");
    EXPECT_EQ(cache["sessions"][63]["session_id"], "S6");
    // Asking again moves the answer to the front, without another entry.
    EXPECT_EQ(find_perch_by_session("S30"), std::nullopt);
    EXPECT_EQ(cached_answer("S30")["perch_id"], nullptr);
    EXPECT_EQ(nlohmann::json::parse(read_file(session_cache_path()))["sessions"].size(), 64u);
}

TEST(HookLookup, BySessionFallsBackToTheClaudeProcessAndAdoptsTheNewId) {
    if (testsupport::ran_under_claude_host()) return;
    testsupport::TempHome home;
    const fs::path dir = make_perch(
        {.id = "mine", .session = "old", .parent_pid = my_claude_pid(), .extra = R"(,"x":true)"});
    EXPECT_EQ(find_perch_by_session("new"), "mine");
    EXPECT_EQ(read_file(dir / "info.json"), perchtest::record_text({.id = "mine",
                                                                    .session = "new",
                                                                    .parent_pid = my_claude_pid(),
                                                                    .extra = R"(,"x":true)"}));
    EXPECT_EQ(cached_answer("new")["perch_id"], "mine");
}

TEST(HookLookup, EmptyOrUnknownSessionFindsNothing) {
    testsupport::TempHome home;
    make_perch({.id = "nosession", .session = ""});
    EXPECT_EQ(find_perch_by_session(""), std::nullopt);
    EXPECT_FALSE(present(session_cache_path()));
    EXPECT_EQ(find_perch_by_session("unknown"), std::nullopt);
    EXPECT_EQ(read_file(home.zibery() / "nosession" / "info.json"),
              perchtest::record_text({.id = "nosession", .session = ""}));
}

// Run under claude_host: the lookup must find the perch recorded under that host process,
// not under this process's direct parent.
TEST(HookLookupProbe, UnderClaudeHost) {
    const auto gate = platform::env::get("ZIB_TEST_PROBE");
    if (!gate) GTEST_SKIP() << "runs only as a child of the test below";
    // The test records the perches once it knows the host's pid, then opens the gate.
    ASSERT_TRUE(testsupport::eventually(
        [&] { return fs::exists(base::path_text::from_utf8(*gate)); }, 60000));
    const auto found = find_perch_by_parent_pid();
    std::printf("FOUND:%s\n", found ? found->c_str() : "<none>");
    std::fflush(stdout);
    const int status = cmd::perch::run_whoami();
    std::printf("WHOAMI-EXIT:%d\n", status);
    std::fflush(stdout);
}

TEST(HookLookup, FindsThePerchOfTheClaudeHostAncestor) {
    testsupport::TempHome home;
    testsupport::TempDir marks;
    testsupport::ScopedEnv no_session("ZIB_SESSION_ID", std::nullopt);
    const fs::path gate = marks.path() / "go";
    const auto self = platform::self_exe::path();
    ASSERT_TRUE(self);
    testsupport::BackgroundProcess host(
        {base::path_text::to_utf8(testsupport::built_program(CLAUDE_HOST_BINARY)),
         base::path_text::to_utf8(*self), "--gtest_filter=HookLookupProbe.UnderClaudeHost"},
        {.env = {{"ZIB_TEST_PROBE", base::path_text::to_utf8(gate)}}});
    // The host's pid is known now; record perches before the probe looks.
    make_perch({.id = "under-host",
                .pid = "\"BUSY\"",
                .parent_pid = static_cast<std::uint32_t>(host.pid())});
    make_perch({.id = "under-me", .pid = "\"BUSY\"", .parent_pid = platform::this_process::pid()});
    testsupport::write_file(gate, "");

    ASSERT_EQ(host.wait(60000), 0) << host.err();
    const std::string output = host.rest_of_output();
    EXPECT_NE(output.find("FOUND:under-host\n"), std::string::npos) << output;
    EXPECT_NE(output.find("under-host\nWHOAMI-EXIT:0\n"), std::string::npos) << output;
}
