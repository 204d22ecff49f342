// A state home whose path reaches beyond ASCII works end to end: folders, records, the spool,
// the registry and the marker files.
#include <gtest/gtest.h>

#include "base/path_text.hpp"
#include "platform/this_process.hpp"
#include "state/perch_record.hpp"
#include "state/registry.hpp"
#include "state/spool.hpp"
#include "state/zibery.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace zibery = state::zibery;

// KVR_HOME is set to a folder name mixing two-, three- and four-byte UTF-8 sequences and a space.
// Every path the state layer derives must then match the same home converted back with from_utf8.
TEST(StateHomeBeyondAscii, SpoolRecordAndRegistryWork) {
    testsupport::TempDir dir;
    // The home is assembled as UTF-8 text, because that is the form the environment variable
    // holds.
    const std::string home_text =
        base::path_text::to_utf8(dir.path()) + "/h\xc3\xb6me \xe6\x97\xa5 \xf0\x9f\xa6\x80";
    testsupport::ScopedEnv kvr("KVR_HOME", home_text);
    const fs::path home = base::path_text::from_utf8(home_text);
    EXPECT_EQ(zibery::kvr_home(), home);
    // The next assertion relies on this call leaving home/zibery in place as a directory.
    const fs::path zibery_dir = zibery::zibery_dir();
    ASSERT_TRUE(fs::is_directory(home / "zibery"));
    // Spooling to alpha from beta must create both spool.db and the .has-messages marker inside
    // alpha's folder, and keep the non-ASCII body byte for byte.
    ASSERT_TRUE(state::spool::spool_message("alpha", "beta", "hello \xc3\xa9", zibery_dir));
    EXPECT_TRUE(fs::exists(home / "zibery" / "alpha" / "spool.db"));
    EXPECT_TRUE(fs::exists(home / "zibery" / "alpha" / ".has-messages"));
    const auto rows = state::spool::peek_all("alpha", zibery_dir);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front().from_id, "beta");
    EXPECT_EQ(rows->front().body, "hello \xc3\xa9");

    // The record is written through info_file and read back through a path built by hand, so both
    // routes must name the same file under the non-ASCII home.
    const auto info = state::perch_record::InfoJson::create(
        "alpha", "poll", platform::this_process::pid(), "s",
        state::perch_record::PerchState::Listener, std::nullopt, std::nullopt);
    ASSERT_TRUE(state::perch_record::write_info(zibery::info_file("alpha"), info));
    const auto back = state::perch_record::read_info(home / "zibery" / "alpha" / "info.json");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->zib_id, "alpha");

    // The registry lives in the .registry file directly under zibery, not inside a perch folder.
    ASSERT_TRUE(state::registry::register_address("alpha", "127.0.0.1:4000", zibery_dir));
    EXPECT_EQ(state::registry::lookup_address("alpha", zibery_dir), "127.0.0.1:4000");
    EXPECT_TRUE(fs::exists(home / "zibery" / ".registry"));
}

}  // namespace
