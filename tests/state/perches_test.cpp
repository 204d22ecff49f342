/*
 * Tests the walk that turns each subfolder of a zibery folder into a Perch, and the enumeration
 * and hook lookups built on that walk. Each test makes a temporary home and plants perch folders
 * with the fixture helpers or by raw writes. It then walks them and checks, per folder, whether
 * the record parsed, which error kind it got, and whether the perch is ready, online and
 * addressable. A bad record is expected on its own perch rather than failing the walk; an
 * unlistable folder is the case where walk_in itself returns an error.
 */
#include "state/perches.hpp"

#include <gtest/gtest.h>

#include <map>

#include "platform/this_process.hpp"
#include "state/perch_record.hpp"
#include "state/session_lookup.hpp"
#include "support/perch_fixture.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using perchtest::make_perch;
using perchtest::make_perch_raw;
using perchtest::record_text;
using state::perch_record::RecordError;
using state::perches::Perch;

// The test process's own pid as text, so a record naming it names a running process; good and
// quiet use it.
const std::string kMe = std::to_string(platform::this_process::pid());

// Keys the walked perches by folder name so tests need not depend on order; a failed walk is
// recorded as a test failure by the EXPECT_TRUE.
std::map<std::string, Perch> walk_by_name(const fs::path& zibery) {
    auto walked = state::perches::walk_in(zibery);
    EXPECT_TRUE(walked.has_value());
    std::map<std::string, Perch> out;
    for (auto& p : *walked) out.emplace(p.name, std::move(p));
    return out;
}

// Each folder's record is judged once, and a bad one is reported, not fatal and not a hang.
TEST(PerchWalk, JudgesEveryFolderItsOwnWay) {
    testsupport::TempHome home;
    make_perch({.id = "good", .pid = kMe});
    // The record parses, yet the case table expects this perch ready but not online.
    make_perch({.id = "dead", .pid = "4294967295"});
    // A quoted BUSY pid in place of a number still counts as online, per the busy row below.
    make_perch({.id = "busy", .pid = "\"BUSY\"", .ready = true});
    make_perch({.id = "quiet", .pid = kMe, .ready = false});
    make_perch_raw("huge-number", record_text({.id = "huge-number", .extra = ",\"x\":1e400"}));
    // A pid of 400 nines is Malformed, not read as some smaller number.
    make_perch_raw("huge-pid", record_text({.id = "huge-pid", .pid = std::string(400, '9')}));
    // The folder name marks these leading bytes as a byte order mark; the valid JSON after them is
    // still expected to be Malformed.
    make_perch_raw("bom", "\xEF\xBB\xBF" + record_text({.id = "bom", .pid = kMe}));
    make_perch_raw("not-utf8", record_text({.id = "not-utf8", .extra = ",\"x\":\"\xff\""}));
    // 100000 nested arrays are expected to come back as Malformed.
    make_perch_raw("deep", record_text({.id = "deep",
                                        .extra = ",\"x\":" + std::string(100000, '[') +
                                                 std::string(100000, ']')}));
    // Only spool.db and no info.json: the record is Missing and the perch is not ready.
    fs::create_directories(home.zibery() / "spool-only");
    testsupport::write_file(home.zibery() / "spool-only" / "spool.db", "");
    // The string alone is kMaxRecordBytes long, so with the JSON around it the file is over the
    // limit and is Unreadable, not Malformed.
    make_perch_raw(
        "too-big",
        record_text({.id = "too-big",
                     .extra = ",\"x\":\"" + std::string(state::perch_record::kMaxRecordBytes, 'a') +
                              "\""}));
    testsupport::write_file(home.zibery() / "a-file", "not a folder");

    const auto perches = walk_by_name(home.zibery());
    // One row per folder; an empty error means the record must parse and its zib_id must equal the
    // folder name.
    const struct {
        const char* name;
        std::optional<RecordError::Kind> error;  // nothing: the record is usable
        bool ready, online;
    } cases[] = {
        {"good", {}, true, true},
        {"dead", {}, true, false},
        {"busy", {}, true, true},
        {"quiet", {}, false, false},
        {"huge-number", RecordError::Malformed, true, false},
        {"huge-pid", RecordError::Malformed, true, false},
        {"bom", RecordError::Malformed, true, false},
        {"not-utf8", RecordError::Malformed, true, false},
        {"deep", RecordError::Malformed, true, false},
        {"spool-only", RecordError::Missing, false, false},
        {"too-big", RecordError::Unreadable, true, false},
    };
    // The exact count shows that a-file was skipped and that no folder was dropped.
    EXPECT_EQ(perches.size(), std::size(cases));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto it = perches.find(c.name);
        ASSERT_NE(it, perches.end());
        const Perch& p = it->second;
        EXPECT_EQ(p.folder, home.zibery() / c.name);
        EXPECT_EQ(p.ready, c.ready);
        EXPECT_EQ(p.online(), c.online);
        if (!c.error) {
            ASSERT_TRUE(p.record.has_value()) << p.record.error().message;
            EXPECT_EQ(p.record->zib_id, c.name);
            EXPECT_FALSE(p.text.empty());
        } else {
            ASSERT_FALSE(p.record.has_value());
            EXPECT_EQ(p.record.error().kind, *c.error);
            EXPECT_FALSE(p.record.error().message.empty());
        }
    }
    EXPECT_NE(perches.at("huge-number").record.error().message.find("number overflow"),
              std::string::npos);
}

// The folders are made out of order, and aaa-file would sort first, so the expected list shows
// both the name sort and the skipping of files.
TEST(PerchWalk, SortedByNameAndOnlyFolders) {
    testsupport::TempHome home;
    for (const char* id : {"charlie", "alpha", "bravo"}) make_perch({.id = id});
    testsupport::write_file(home.zibery() / "aaa-file", "");
    const auto walked = state::perches::walk_in(home.zibery());
    ASSERT_TRUE(walked.has_value());
    std::vector<std::string> names;
    for (const auto& p : *walked) names.push_back(p.name);
    EXPECT_EQ(names, (std::vector<std::string>{"alpha", "bravo", "charlie"}));
}

TEST(PerchWalk, UnlistableFolderIsAnErrorAndEnumerationSkipsBadNames) {
    testsupport::TempHome home;
    // A folder that cannot be listed fails the whole walk, and the error names the path.
    const auto missing = state::perches::walk_in(home.home() / "nowhere");
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().find("nowhere"), std::string::npos);

    // enumerate_perches lists only perches whose record parses, so broken is left out.
    make_perch({.id = "ok"});
    make_perch_raw("broken", "{not json");
    const auto listed = state::perches::enumerate_perches();
    ASSERT_TRUE(listed.has_value()) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->at(0).first, "ok");

    // A space in the folder name leaves the perch walked but not addressable.
    testsupport::write_file(home.zibery() / "odd name" / "info.json", record_text({.id = "odd"}));
    const auto walked = walk_by_name(home.zibery());
    EXPECT_TRUE(walked.at("ok").addressable());
    EXPECT_FALSE(walked.at("odd name").addressable());
}

// The hook lookups filter the same walk: a hostile record beside the session's perch changes
// nothing for them.
TEST(PerchWalk, HookLookupsSkipBadRecords) {
    // aaa-bad sorts first and names session S, so a lookup taking the first match would pick it;
    // its 400-digit pid makes it Malformed, and it must be skipped. psy is a psyche and offline
    // lacks ready, which leaves mine.
    testsupport::TempHome home;
    make_perch_raw("aaa-bad",
                   record_text({.id = "aaa-bad", .session = "S", .pid = std::string(400, '9')}));
    make_perch({.id = "mine", .session = "S", .pid = kMe});
    make_perch({.id = "psy", .state = "psyche", .session = "S", .pid = kMe});
    make_perch({.id = "offline", .session = "S", .pid = kMe, .ready = false});
    const auto self = state::session_lookup::list_self_perches();
    ASSERT_TRUE(self.has_value());
    ASSERT_EQ(self->size(), 1u);
    EXPECT_EQ(self->front().first, "mine");
    EXPECT_EQ(state::session_lookup::find_perch_by_session("S"), "mine");
}

}  // namespace
