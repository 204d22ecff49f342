// The state home and Claude Code's projects folder from the Windows variables.
#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/path_text.hpp"
#include "platform/this_process.hpp"
#include "state/zibery.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace zibery = state::zibery;
using testsupport::ScopedEnv;
using testsupport::stop_text;

TEST(ZiberyWindows, HomesFromLocalAppDataThenUserProfile) {
    // Confirms the Windows branch is the one being tested.
    EXPECT_EQ(platform::this_platform(), platform::Platform::Windows);
    testsupport::TempDir dir;
    // Beyond ASCII on purpose: the variables are read wide and the paths made from UTF-8.
    const fs::path local = dir.path() / base::path_text::from_utf8("L\xc3\xb6kal");
    const fs::path user = dir.path() / base::path_text::from_utf8("Us\xc3\xa9r \xe6\x97\xa5");
    fs::create_directories(local);
    fs::create_directories(user);
    // An empty KVR_HOME is treated as unset, so the Windows variables decide.
    ScopedEnv kvr("KVR_HOME", "");
    ScopedEnv config("CLAUDE_CONFIG_DIR", std::nullopt);
    ScopedEnv profile("USERPROFILE", base::path_text::to_utf8(user));
    {
        ScopedEnv appdata("LOCALAPPDATA", base::path_text::to_utf8(local));
        // LOCALAPPDATA wins over USERPROFILE, with kvr appended.
        EXPECT_EQ(zibery::zibery_dir(), local / "kvr" / "zibery");
        EXPECT_TRUE(fs::is_directory(local / "kvr" / "zibery"));
    }
    {
        // An empty LOCALAPPDATA falls through to USERPROFILE/AppData/Local/kvr.
        ScopedEnv appdata("LOCALAPPDATA", "");
        EXPECT_EQ(zibery::kvr_home(), user / "AppData" / "Local" / "kvr");
        EXPECT_TRUE(fs::is_directory(user / "AppData" / "Local" / "kvr"));
    }
    // With no config dir, the projects root comes from USERPROFILE, independent of LOCALAPPDATA.
    EXPECT_EQ(zibery::claude_projects_root(), user / ".claude" / "projects");
}

TEST(ZiberyWindows, NoProfileStops) {
    ScopedEnv kvr("KVR_HOME", std::nullopt);
    ScopedEnv appdata("LOCALAPPDATA", std::nullopt);
    ScopedEnv profile("USERPROFILE", std::nullopt);
    ScopedEnv config("CLAUDE_CONFIG_DIR", std::nullopt);
    // Without LOCALAPPDATA and USERPROFILE, both lookups stop, each with its own message.
    EXPECT_EQ(stop_text([] { zibery::kvr_home(); }),
              "LOCALAPPDATA or USERPROFILE must be set on Windows: environment variable not found");
    EXPECT_EQ(stop_text([] { zibery::claude_projects_root(); }),
              "USERPROFILE must be set on Windows when CLAUDE_CONFIG_DIR unset: environment "
              "variable not found");
}

}  // namespace
