#include "platform/handoff.hpp"

#include <gtest/gtest.h>

#include "platform/this_process.hpp"
#include "state/installed_build.hpp"
#include "state/zibery.hpp"

namespace {

using namespace platform::handoff;
using namespace state::installed_build;

TEST(Handoff, ConstantsKeepTheirValues) {
    EXPECT_STREQ(TRAMPOLINE_GUARD_ENV, "KVR_TRAMPOLINE_GUARD");
    EXPECT_STREQ(WRAPPER_HANDOFF_ENV, "KVR_WRAPPER_HANDOFF");
    EXPECT_STREQ(HANDOFF_CHILD_ENV, "ZIB_HANDOFF_CHILD");
    EXPECT_STREQ(UNDER_WRAPPER_ENV, "ZIB_UNDER_WRAPPER");
}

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
    for (const auto& c : cases) EXPECT_EQ(install_path_from_manifest(c.json), c.path) << c.json;
}

TEST(Handoff, EnvKeyEqTable) {
    using platform::Platform;
    const struct {
        const char* a;
        const char* b;
        bool posix, windows;
    } cases[] = {
        {"PATH", "PATH", true, true},
        {"Path", "PATH", false, true},
        {"zib_under_wrapper", "ZIB_UNDER_WRAPPER", false, true},
        {"PATH", "PATHS", false, false},
        {"\xC3\x89", "\xC3\xA9", false, false},  // É / é: only ASCII letters fold
        {"", "", true, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(env_key_eq_on(c.a, c.b, Platform::Posix), c.posix) << c.a << " " << c.b;
        EXPECT_EQ(env_key_eq_on(c.a, c.b, Platform::Windows), c.windows) << c.a << " " << c.b;
        EXPECT_EQ(env_key_eq(c.a, c.b),
                  platform::this_platform() == Platform::Windows ? c.windows : c.posix);
    }
}

}  // namespace
