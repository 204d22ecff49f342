/*
 * Tests the perch record type: how InfoJson is written as compact JSON and parsed back strictly,
 * how PerchState names map to text, how PidValue holds a number or a text, how records move to and
 * from files, and how ListMode comes from two flags. full_record and kFullCompact are a matched
 * pair, one record and its exact written text. record_with builds the smallest valid record and
 * splices extra keys in, so each read case changes one thing. Every test builds its own values and
 * TempDir, so no state is shared between tests.
 */
#include "state/perch_record.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>

#include "support/test_support.hpp"

namespace types = state::perch_record;
namespace fs = std::filesystem;
using state::perch_record::ListMode;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;
using types::InfoJson;
using types::PerchState;
using types::PidValue;

namespace {

// Sets every field, optionals included, so a write has to emit every key. kFullCompact must match
// it byte for byte, so changing one without the other breaks two tests.
InfoJson full_record() {
    InfoJson info;
    info.zib_id = "alpha";
    info.started = "2026-01-01 00:00:00 PST";
    info.mode = "listen";
    info.pid = PidValue::Number(1234);
    info.session_id = "0f0e0d0c-0b0a-0908-0706-050403020100";
    info.state = PerchState::Capsule;
    info.parent_pid = 77;
    info.parent_id = "parent";
    info.agent_id = "agent";
    info.cwd = "/repo/foo";
    info.project_history = {"one", "two"};
    return info;
}

// The exact text expected from full_record(): no spaces, keys in the writer's order, pid as a bare
// number and state as its lowercase JSON name.
constexpr const char* kFullCompact =
    R"({"zib_id":"alpha","started":"2026-01-01 00:00:00 PST","mode":"listen","pid":1234,)"
    R"("session_id":"0f0e0d0c-0b0a-0908-0706-050403020100","state":"capsule","parent_pid":77,)"
    R"("parent_id":"parent","agent_id":"agent","cwd":"/repo/foo","project_history":["one","two"]})";

// A minimal valid record with `extra` spliced in before the closing brace.
std::string record_with(const std::string& extra) {
    // The text ends without a closing brace, so `extra` must start with a comma, and an empty
    // `extra` gives a valid record. Keys spliced in come after the required ones, so a repeated
    // required key is a duplicate.
    return R"({"zib_id":"a","started":"s","mode":"listen","pid":1,"session_id":"x","state":"live")" +
           extra + "}";
}

}  // namespace

// Each state has a lowercase JSON name and a capitalised debug name. Parsing accepts only the
// exact lowercase name, so "Live", "LIVE" and "" all give nullopt.
TEST(PerchStateNames, RoundTripAndCase) {
    const std::tuple<PerchState, std::string, std::string> cases[] = {
        {PerchState::Listener, "listener", "Listener"},
        {PerchState::Capsule, "capsule", "Capsule"},
        {PerchState::Live, "live", "Live"},
        {PerchState::Psyche, "psyche", "Psyche"},
        {PerchState::Spine, "spine", "Spine"},
        {PerchState::Touch, "touch", "Touch"},
        {PerchState::Working, "working", "Working"},
    };
    for (const auto& [state, json, debug] : cases) {
        EXPECT_EQ(types::json_name(state), json);
        EXPECT_EQ(types::debug_name(state), debug);
        EXPECT_EQ(types::perch_state_from_json(json), state);
        EXPECT_EQ(types::perch_state_from_json(debug), std::nullopt);
    }
    EXPECT_EQ(types::perch_state_from_json("LIVE"), std::nullopt);
    EXPECT_EQ(types::perch_state_from_json(""), std::nullopt);
}

// Writing then parsing must round-trip: the compact text parses back to a record equal to the one
// that was written.
TEST(InfoJsonWrite, CompactInFieldOrderAndReadsBackEqual) {
    const InfoJson info = full_record();
    EXPECT_EQ(info.to_json(), kFullCompact);
    const auto back = InfoJson::parse(kFullCompact);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, info);
}

// Unset optionals and an empty project_history are left out entirely, not written as null or []. A
// text pid is written as a JSON string.
TEST(InfoJsonWrite, EmptyOptionalsAreLeftOut) {
    InfoJson info = full_record();
    info.parent_pid.reset();
    info.parent_id.reset();
    info.agent_id.reset();
    info.cwd.reset();
    info.project_history.clear();
    info.pid = PidValue::Text("BUSY");
    EXPECT_EQ(
        info.to_json(),
        R"({"zib_id":"alpha","started":"2026-01-01 00:00:00 PST","mode":"listen",)"
        R"("pid":"BUSY","session_id":"0f0e0d0c-0b0a-0908-0706-050403020100","state":"capsule"})");
}

TEST(InfoJsonWrite, EscapesOnlyQuoteBackslashAndControls) {
    InfoJson info = full_record();
    // The length 18 is given explicitly and counts every byte: the quote, backslash, newline, tab
    // and 0x01, then "/f", the two bytes of é, and 0x7F.
    info.cwd = std::string("C:/a\"b\\c\nd\te\x01/f\xC3\xA9\x7F", 18);
    const std::string text = info.to_json();
    EXPECT_NE(text.find(R"("cwd":"C:/a\"b\\c\nd\te\u0001/f)"
                        "\xC3\xA9\x7F\""),
              std::string::npos)
        << text;
    EXPECT_EQ(InfoJson::parse(text)->cwd, info.cwd);

    // Bytes that are not UTF-8 never make writing fail.
    info.cwd = "/bad\xff";
    // An invalid byte such as 0xFF is written as U+FFFD (EF BF BD), so the written text still
    // parses. Reading the raw 0xFF, by contrast, is rejected in MalformedRecords.
    EXPECT_EQ(InfoJson::parse(info.to_json())->cwd, "/bad\xEF\xBF\xBD");
}

TEST(InfoJsonCreate, FreshRecord) {
    // create fills the identity fields and pid, parent_pid and cwd from its arguments. It leaves
    // parent_id, agent_id and project_history empty, and stamps `started` with a Pacific-time
    // clock string.
    const InfoJson live =
        InfoJson::create("alpha", "listen", 4242, "sess", PerchState::Live, 99, "/repo/foo");
    EXPECT_EQ(live.zib_id, "alpha");
    EXPECT_EQ(live.pid, PidValue::Number(4242));
    EXPECT_EQ(live.parent_pid, 99u);
    EXPECT_FALSE(live.parent_id.has_value());
    EXPECT_FALSE(live.agent_id.has_value());
    EXPECT_TRUE(live.project_history.empty());
    EXPECT_TRUE(std::regex_match(live.started,
                                 std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} (PST|PDT|PT))")))
        << live.started;
    const std::string text = live.to_json();
    EXPECT_NE(text.find(R"("cwd":"/repo/foo")"), std::string::npos);
    EXPECT_EQ(InfoJson::parse(text)->cwd, "/repo/foo");

    const InfoJson listener =
        InfoJson::create("beta", "listen", 1, "", PerchState::Listener, std::nullopt, std::nullopt);
    // A listener created with no parent and no cwd writes neither key.
    EXPECT_EQ(listener.to_json().find("cwd"), std::string::npos);
    EXPECT_EQ(listener.to_json().find("parent_pid"), std::string::npos);
}

// An older file, indented and holding only the six required keys, still parses. Its empty
// session_id is accepted and every optional reads as absent.
TEST(InfoJsonRead, LegacyIndentedSixKeyRecord) {
    const auto info = InfoJson::parse(R"({
  "zib_id": "old",
  "started": "2026-01-01 00:00:00 PST",
  "mode": "listen",
  "pid": 1234,
  "session_id": "",
  "state": "live"
}
)");
    ASSERT_TRUE(info.has_value()) << info.error();
    EXPECT_EQ(info->started, "2026-01-01 00:00:00 PST");
    EXPECT_EQ(info->pid, PidValue::Number(1234));
    EXPECT_EQ(info->state, PerchState::Live);
    EXPECT_FALSE(info->cwd || info->parent_pid || info->parent_id || info->agent_id);
    EXPECT_TRUE(info->project_history.empty());
}

TEST(InfoJsonRead, AcceptedValues) {
    struct Case {
        std::string extra;
        std::function<bool(const InfoJson&)> check;
    };
    const Case cases[] = {
        {R"(,"parent_pid":null,"parent_id":null,"agent_id":null,"cwd":null)",
         [](const InfoJson& i) { return !i.parent_pid && !i.parent_id && !i.agent_id && !i.cwd; }},
        {R"(,"parent_pid":0)", [](const InfoJson& i) { return i.parent_pid == 0u; }},
        {R"(,"parent_pid":4294967295)",
         [](const InfoJson& i) { return i.parent_pid == 4294967295u; }},
        {R"(,"project_history":[])", [](const InfoJson& i) { return i.project_history.empty(); }},
        {R"(,"unknown":{"k":1,"k":2},"Zib_Id":5,"x":[null,true],"y":1.5e300)",
         [](const InfoJson& i) { return i.zib_id == "a"; }},
        {R"(,"cwd":"/w/x\u00e9\ud83d\udc26")",
         [](const InfoJson& i) { return i.cwd == "/w/x\xC3\xA9\xF0\x9F\x90\xA6"; }},
    };
    for (const auto& c : cases) {
        const auto info = InfoJson::parse(record_with(c.extra));
        ASSERT_TRUE(info.has_value()) << c.extra << ": " << info.error();
        EXPECT_TRUE(c.check(*info)) << c.extra;
    }
    // Whitespace of any layout around the object.
    EXPECT_TRUE(InfoJson::parse(" \t\r\n" + record_with("") + " \n\t ").has_value());
}

// A pid is either an integer from 0 to 4294967295 or any string. "-0" reads as 0, and "123" in
// quotes stays text. Fractions, "1.0", exponents, negatives, overflow, booleans, null, arrays and
// objects are all rejected.
TEST(InfoJsonRead, PidValues) {
    const std::pair<std::string, std::optional<PidValue>> cases[] = {
        {"0", PidValue::Number(0)},    {"4294967295", PidValue::Number(4294967295u)},
        {"-0", PidValue::Number(0)},   {R"("BUSY")", PidValue::Text("BUSY")},
        {R"("")", PidValue::Text("")}, {R"("123")", PidValue::Text("123")},
        {"-1", std::nullopt},          {"1.5", std::nullopt},
        {"1.0", std::nullopt},         {"1e3", std::nullopt},
        {"4294967296", std::nullopt},  {"18446744073709551616", std::nullopt},
        {"true", std::nullopt},        {"null", std::nullopt},
        {"[]", std::nullopt},          {"{}", std::nullopt},
    };
    for (const auto& [pid, want] : cases) {
        const std::string text = R"({"zib_id":"a","started":"s","mode":"m","pid":)" + pid +
                                 R"(,"session_id":"x","state":"live"})";
        const auto info = InfoJson::parse(text);
        if (want) {
            ASSERT_TRUE(info.has_value()) << pid << ": " << info.error();
            EXPECT_EQ(info->pid, *want) << pid;
        } else {
            ASSERT_FALSE(info.has_value()) << pid;
            // Every rejected pid gives this same fixed message rather than one naming the bad
            // value.
            EXPECT_EQ(info.error(), "data did not match any variant of untagged enum PidValue")
                << pid;
        }
    }
}

// Each text must fail: it is not a single object, has trailing data or is truncated; repeats a
// top-level key, unknown ones included; misses a required key, where a wrong-case ZIB_ID counts as
// missing; or has a wrong type or out-of-range value. A null project_history is rejected, unlike
// other optionals where null means absent.
TEST(InfoJsonRead, MalformedRecords) {
    const std::string valid = record_with("");
    const std::string cases[] = {
        // Not one JSON object.
        "",
        "   ",
        "{not valid json",
        "[]",
        R"("text")",
        "null",
        valid + " x",
        valid + valid,
        valid.substr(0, valid.size() - 1),
        // Repeated keys, known or not.
        record_with(R"(,"pid":2)"),
        record_with(R"(,"state":"live")"),
        record_with(R"(,"extra":1,"extra":1)"),
        // Missing required keys.
        R"({"started":"s","mode":"m","pid":1,"session_id":"x","state":"live"})",
        R"({"zib_id":"a","mode":"m","pid":1,"session_id":"x","state":"live"})",
        R"({"zib_id":"a","started":"s","pid":1,"session_id":"x","state":"live"})",
        R"({"zib_id":"a","started":"s","mode":"m","session_id":"x","state":"live"})",
        R"({"zib_id":"a","started":"s","mode":"m","pid":1,"state":"live"})",
        R"({"zib_id":"a","started":"s","mode":"m","pid":1,"session_id":"x"})",
        R"({"ZIB_ID":"a","started":"s","mode":"m","pid":1,"session_id":"x","state":"live"})",
        // Wrong types.
        R"({"zib_id":5,"started":"s","mode":"m","pid":1,"session_id":"x","state":"live"})",
        R"({"zib_id":"a","started":null,"mode":"m","pid":1,"session_id":"x","state":"live"})",
        R"({"zib_id":"a","started":"s","mode":["m"],"pid":1,"session_id":"x","state":"live"})",
        R"({"zib_id":"a","started":"s","mode":"m","pid":1,"session_id":null,"state":"live"})",
        R"({"zib_id":"a","started":"s","mode":"m","pid":1,"session_id":"x","state":"Live"})",
        R"({"zib_id":"a","started":"s","mode":"m","pid":1,"session_id":"x","state":"LIVE"})",
        R"({"zib_id":"a","started":"s","mode":"m","pid":1,"session_id":"x","state":"other"})",
        R"({"zib_id":"a","started":"s","mode":"m","pid":1,"session_id":"x","state":2})",
        record_with(R"(,"parent_pid":-1)"),
        record_with(R"(,"parent_pid":4294967296)"),
        record_with(R"(,"parent_pid":"7")"),
        record_with(R"(,"parent_pid":1.5)"),
        record_with(R"(,"parent_id":5)"),
        record_with(R"(,"agent_id":false)"),
        record_with(R"(,"cwd":{})"),
        record_with(R"(,"project_history":null)"),
        record_with(R"(,"project_history":"repo")"),
        record_with(R"(,"project_history":["repo",1])"),
        record_with(R"(,"project_history":[null])"),
        // Not UTF-8 inside a text.
        record_with(",\"cwd\":\"/bad\xff\""),
    };
    for (const auto& text : cases) {
        const auto info = InfoJson::parse(text);
        EXPECT_FALSE(info.has_value()) << text;
        if (!info) {
            // A rejection always carries a message, never an empty one.
            EXPECT_FALSE(info.error().empty()) << text;
        }
    }
}

// Messages name the offending field in backticks, both for a duplicate and for a missing field.
TEST(InfoJsonRead, ErrorNamesTheFault) {
    EXPECT_EQ(InfoJson::parse(record_with(R"(,"pid":2)")).error(), "duplicate field `pid`");
    EXPECT_EQ(
        InfoJson::parse(R"({"zib_id":"a","mode":"m","pid":1,"session_id":"x","state":"live"})")
            .error(),
        "missing field `started`");
}

// Unknown keys are not kept, so rewriting a parsed record drops them and writes only the known
// fields.
TEST(InfoJsonRead, UnknownKeysAreDroppedOnRewrite) {
    const auto info = InfoJson::parse(record_with(R"(,"extra":{"deep":[1,2]},"cwd":"/c")"));
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->to_json(),
              R"({"zib_id":"a","started":"s","mode":"listen","pid":1,"session_id":"x",)"
              R"("state":"live","cwd":"/c"})");
}

TEST(InfoFile, WriteReplacesWholeAndReadsBack) {
    TempDir dir;
    const fs::path path = dir.path() / "info.json";
    // The stale content is longer than the new record, so any leftover tail would show in the
    // exact comparison below.
    write_file(path, std::string(4096, ' ') + "stale, longer than the new record");
    ASSERT_TRUE(types::write_info(path, full_record()).has_value());
    EXPECT_EQ(read_file(path), kFullCompact);
    EXPECT_EQ(types::read_info(path), full_record());
    // A single directory entry afterwards means the write leaves no extra file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

    // The perch folder is never made by a record write.
    EXPECT_FALSE(types::write_info(dir.path() / "gone" / "info.json", full_record()).has_value());
    // Writing into a missing folder fails, and the folder is not created as a side effect.
    EXPECT_FALSE(fs::exists(dir.path() / "gone"));
}

// read_info gives nullopt for a missing path, a directory, a Latin-1 byte (0xE9) inside a text,
// and a record cut off at 60 bytes.
TEST(InfoFile, ReadingGivesNothingForUnusableFiles) {
    TempDir dir;
    EXPECT_EQ(types::read_info(dir.path() / "missing.json"), std::nullopt);
    fs::create_directories(dir.path() / "folder.json");
    EXPECT_EQ(types::read_info(dir.path() / "folder.json"), std::nullopt);
    write_file(dir.path() / "latin1.json", record_with(",\"cwd\":\"caf\xe9\""));
    EXPECT_EQ(types::read_info(dir.path() / "latin1.json"), std::nullopt);
    write_file(dir.path() / "half.json", std::string(kFullCompact).substr(0, 60));
    EXPECT_EQ(types::read_info(dir.path() / "half.json"), std::nullopt);
}

// The parent pid is looked up only through a fully parsed record. A text pid does not block it,
// but a record failing to parse yields no parent even when it holds parent_pid.
TEST(InfoFile, ParentPidLookup) {
    TempDir dir;
    struct Case {
        std::string name;
        std::optional<std::string> record;  // nothing: no info.json at all
        std::optional<std::uint32_t> parent;
    };
    const Case cases[] = {
        {"numbers", record_with(R"(,"parent_pid":77)"), 77},
        {"no-parent", record_with(""), std::nullopt},
        {"busy",
         R"({"zib_id":"a","started":"s","mode":"m","pid":"BUSY","session_id":"x","state":"live","parent_pid":9})",
         9},
        // Malformed although parent_pid is there: the lookup does not use it.
        {"no-state", R"({"zib_id":"a","pid":0,"parent_pid":0,"mode":"m","session_id":"x"})",
         std::nullopt},
        {"garbage", "{not valid json", std::nullopt},
        {"absent", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const fs::path folder = dir.path() / c.name;
        fs::create_directories(folder);
        if (c.record) write_file(folder / "info.json", *c.record);
        const auto info = types::read_info(folder / "info.json");
        // Lookup is treated as nothing whenever read_info fails, so "garbage" and "absent" both
        // expect nullopt.
        EXPECT_EQ(info ? info->parent_pid : std::nullopt, c.parent) << c.name;
    }
}

// Neither flag gives Online, all gives All, and offline gives Offline. When both are set, offline
// wins. Online shows only online perches, Offline only offline ones, and All both.
TEST(ListModeFlags, FromFlagsAndWhatEachShows) {
    const std::tuple<bool, bool, ListMode::Value, bool, bool, std::string> cases[] = {
        {false, false, ListMode::Online, true, false, "Online"},
        {true, false, ListMode::All, true, true, "All"},
        {false, true, ListMode::Offline, false, true, "Offline"},
        {true, true, ListMode::Offline, false, true, "Offline"},
    };
    for (const auto& [all, offline, value, on, off, name] : cases) {
        const ListMode mode = ListMode::from_flags(all, offline);
        EXPECT_EQ(mode, ListMode{value});
        EXPECT_EQ(mode.shows_online(), on);
        EXPECT_EQ(mode.shows_offline(), off);
        EXPECT_EQ(mode.debug_name(), name);
    }
}
