// The hand-off file: its exact text, the write beside the target, reading once.
#include "state/wrapper_state.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using state::wrapper_state::WrapperHandoffState;

TEST(WrapperStateFile, WrittenPrettyThenReadOnceAndGone) {
    testsupport::TempDir dir;
    const fs::path path = dir.path() / "wrapper-state.json";
    const WrapperHandoffState state{"abc-123", 42, 1714000000};
    ASSERT_TRUE(state::wrapper_state::write_atomic(path, state));
    EXPECT_EQ(testsupport::read_file(path),
              "{\n  \"session_uuid\": \"abc-123\",\n  \"gen\": 42,\n  \"last_fresh_launch_epoch\": "
              "1714000000\n}");
    EXPECT_FALSE(fs::exists(dir.path() / "wrapper-state.json.tmp"));
    EXPECT_EQ(state::wrapper_state::load_and_delete(path), state);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(state::wrapper_state::load_and_delete(path), std::nullopt);
}

TEST(WrapperStateFile, MalformedFilesReadAsNothingAndAreDeleted) {
    const std::vector<std::string> cases = {
        "not json",
        "[]",
        R"({"session_uuid":"u","gen":1})",
        R"({"session_uuid":1,"gen":1,"last_fresh_launch_epoch":1})",
        R"({"session_uuid":"u","gen":-1,"last_fresh_launch_epoch":1})",
        R"({"session_uuid":"u","gen":4294967296,"last_fresh_launch_epoch":1})",
        R"({"session_uuid":"u","gen":1.5,"last_fresh_launch_epoch":1})",
        R"({"session_uuid":"u","gen":1,"last_fresh_launch_epoch":9223372036854775808})",
        R"({"session_uuid":"u","gen":1,"gen":2,"last_fresh_launch_epoch":1})",
    };
    testsupport::TempDir dir;
    const fs::path path = dir.path() / "wrapper-state.json";
    for (const auto& text : cases) {
        testsupport::write_file(path, text);
        EXPECT_EQ(state::wrapper_state::load_and_delete(path), std::nullopt) << text;
        EXPECT_FALSE(fs::exists(path)) << text;
    }
}

TEST(WrapperStateFile, ExtraKeysIgnoredAndLimitsAccepted) {
    const auto state = state::wrapper_state::from_text(
        R"({"x":[1],"session_uuid":"","gen":4294967295,"last_fresh_launch_epoch":-5})");
    ASSERT_TRUE(state);
    EXPECT_EQ(*state, (WrapperHandoffState{"", 4294967295u, -5}));
}

TEST(WrapperStateFile, TextThatIsNotUtf8IsLeftInPlace) {
    testsupport::TempDir dir;
    const fs::path path = dir.path() / "wrapper-state.json";
    testsupport::write_file(path, "{\"session_uuid\":\"\xff\"}");
    EXPECT_EQ(state::wrapper_state::load_and_delete(path), std::nullopt);
    EXPECT_TRUE(fs::exists(path));
}

}  // namespace
