// The hand-off file: its exact text, the whole-file replace, reading once.
#include "state/wrapper_state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <iterator>
#include <thread>

#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using state::wrapper_state::WrapperHandoffState;

// write_atomic must emit pretty JSON with two-space indents, this key order and no trailing
// newline. load_and_delete returns the state once and removes the file, so a second call yields
// nullopt.
TEST(WrapperStateFile, WrittenPrettyThenReadOnceAndGone) {
    testsupport::TempDir dir;
    const fs::path path = dir.path() / "wrapper-state.json";
    const WrapperHandoffState state{"abc-123", 42, 1714000000};
    ASSERT_TRUE(state::wrapper_state::write_atomic(path, state));
    EXPECT_EQ(testsupport::read_file(path),
              "{\n  \"session_uuid\": \"abc-123\",\n  \"gen\": 42,\n  \"last_fresh_launch_epoch\": "
              "1714000000\n}");
    // Exactly one entry means the temporary used by write_atomic is gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    EXPECT_EQ(state::wrapper_state::load_and_delete(path), state);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(state::wrapper_state::load_and_delete(path), std::nullopt);
}

// Two wrappers of one agent (a hand-off racing a restart) may write the file at once: each
// write must land whole, and no temporary may be left behind.
TEST(WrapperStateFile, ConcurrentWritersEachLandWhole) {
    testsupport::TempDir dir;
    const fs::path path = dir.path() / "wrapper-state.json";
    const WrapperHandoffState first{"first", 1, 1714000001};
    const WrapperHandoffState second{"second", 2, 1714000002};
    std::atomic<int> failures{0};
    // Each thread writes its own state 200 times, and both threads count failures into the same
    // atomic.
    const auto writer = [&](const WrapperHandoffState& state) {
        for (int i = 0; i < 200; ++i)
            if (!state::wrapper_state::write_atomic(path, state)) ++failures;
    };
    std::thread a(writer, first);
    std::thread b(writer, second);
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
    const auto text = testsupport::read_file(path);
    const auto read = state::wrapper_state::from_text(text);
    ASSERT_TRUE(read) << text;
    // The surviving file must parse as exactly one writer's state, never a blend of the two.
    EXPECT_TRUE(*read == first || *read == second);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// Each text fails: not JSON, not an object, a missing key, a wrong type, a negative gen, a gen of
// 4294967296 (one past the unsigned 32-bit range), a fractional gen, an epoch one past the signed
// 64-bit maximum, or a duplicate key. Even so, the file is still deleted.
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

// Unknown keys are skipped, an empty session_uuid is accepted, 4294967295 is the largest allowed
// gen, and the epoch may be negative.
TEST(WrapperStateFile, ExtraKeysIgnoredAndLimitsAccepted) {
    const auto state = state::wrapper_state::from_text(
        R"({"x":[1],"session_uuid":"","gen":4294967295,"last_fresh_launch_epoch":-5})");
    ASSERT_TRUE(state);
    EXPECT_EQ(*state, (WrapperHandoffState{"", 4294967295u, -5}));
}

// A 0xff byte is never valid UTF-8. Unlike malformed JSON, such text makes the read return nothing
// but leaves the file where it is.
TEST(WrapperStateFile, TextThatIsNotUtf8IsLeftInPlace) {
    testsupport::TempDir dir;
    const fs::path path = dir.path() / "wrapper-state.json";
    testsupport::write_file(path, "{\"session_uuid\":\"\xff\"}");
    EXPECT_EQ(state::wrapper_state::load_and_delete(path), std::nullopt);
    EXPECT_TRUE(fs::exists(path));
}

}  // namespace
