/*
 * Tests the hand-off helpers that need no child process. One test pins each environment-variable
 * constant to its own spelling. A table of manifests shows how install_path_from_manifest reads
 * the "installPath" string of the kvr@zunder entry array, and which malformed shapes give nullopt.
 */
#include "platform/handoff.hpp"

#include <gtest/gtest.h>

#include "platform/env_names.hpp"
#include "platform/this_process.hpp"
#include "state/installed_build.hpp"
#include "state/zibery.hpp"

namespace {

using namespace platform::handoff;
using namespace state::installed_build;

// Each name is compared with its own text, so changing a constant's spelling fails this test.
TEST(Handoff, ConstantsKeepTheirValues) {
    EXPECT_STREQ(platform::env_name::KVR_TRAMPOLINE_GUARD, "KVR_TRAMPOLINE_GUARD");
    EXPECT_STREQ(platform::env_name::KVR_WRAPPER_HANDOFF, "KVR_WRAPPER_HANDOFF");
    EXPECT_STREQ(platform::env_name::ZIB_HANDOFF_CHILD, "ZIB_HANDOFF_CHILD");
    EXPECT_STREQ(platform::env_name::ZIB_UNDER_WRAPPER, "ZIB_UNDER_WRAPPER");
}

// With two entries the first path "/a" is returned. An empty array, another plugin key, a
// non-object "plugins", a missing or numeric installPath, an object or bare string where the entry
// array belongs, an empty root and an array root each give nullopt.
TEST(Handoff, InstallPathFromManifestTable) {
    const struct {
        const char* json;
        std::optional<std::string> path;
    } cases[] = {
        {R"({"version":2,"plugins":{"kvr@zunder":[{"installPath":"/path/to/kvr","version":"1.8.5"}]}})",
         "/path/to/kvr"},
        {R"({"plugins":{"kvr@zunder":[{"installPath":"/a"},{"installPath":"/b"}]}})", "/a"},
        {R"({"plugins":{"kvr@zunder":[]}})", std::nullopt},
        {R"({"plugins":{"other@mp":[{"installPath":"/o"}]}})", std::nullopt},
        {R"({"plugins":"not an object"})", std::nullopt},
        {R"({"plugins":{"kvr@zunder":[{"version":"1.8.5"}]}})", std::nullopt},
        {R"({"plugins":{"kvr@zunder":[{"installPath":7}]}})", std::nullopt},
        {R"({"plugins":{"kvr@zunder":{"installPath":"/x"}}})", std::nullopt},
        {R"({"plugins":{"kvr@zunder":["/x"]}})", std::nullopt},
        {R"({})", std::nullopt},
        {R"([1,2])", std::nullopt},
    };
    // The JSON text is streamed with each failure, so the failing row is named.
    for (const auto& c : cases) EXPECT_EQ(install_path_from_manifest(c.json), c.path) << c.json;
}

}  // namespace
