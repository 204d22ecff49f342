/*
 * Checks how environment variable names are compared and how a list of name and value pairs is
 * edited, under POSIX and Windows rules alike, by passing the platform in explicitly so both sets
 * of rules run on any host. names_equal is checked for each platform and also in its default form,
 * which must answer as the host platform does. edited takes a base list, names to remove and pairs
 * to set; the tests pin down both which entries survive and the order of the result.
 */
#include "platform/env.hpp"

#include <gtest/gtest.h>

#include "platform/env_names.hpp"
#include "platform/this_process.hpp"

namespace {

using platform::Platform;

// Each row gives the expected answer for POSIX and for Windows: only Windows ignores case, and
// only for ASCII letters, so the two UTF-8 spellings of E with an acute accent stay different on
// both platforms.
TEST(Env, NamesEqualTable) {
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
        EXPECT_EQ(platform::env::names_equal(c.a, c.b, Platform::Posix), c.posix)
            << c.a << " " << c.b;
        EXPECT_EQ(platform::env::names_equal(c.a, c.b, Platform::Windows), c.windows)
            << c.a << " " << c.b;
        // Without a platform argument, names_equal must agree with the column for the platform
        // this_platform reports.
        EXPECT_EQ(platform::env::names_equal(c.a, c.b),
                  platform::this_platform() == Platform::Windows ? c.windows : c.posix);
    }
}

// What the psyche wrapper hands its inner poll: ZIB_UNDER_WRAPPER=1 in place of any variable
// the platform takes for the same one.
TEST(Env, EditedReplacesAVariableAsThePlatformComparesNames) {
    using platform::env::Pairs;
    // The two spellings of the wrapper name are one variable on Windows and two on POSIX, with
    // different values, so the two results must differ.
    const Pairs base = {{"A", "1"}, {"zib_under_wrapper", "0"}, {"ZIB_UNDER_WRAPPER", "7"}};
    const Pairs set = {{platform::env_name::ZIB_UNDER_WRAPPER, "1"}};
    EXPECT_EQ(platform::env::edited(base, {}, set, Platform::Windows),
              (Pairs{{"A", "1"}, {"ZIB_UNDER_WRAPPER", "1"}}));
    EXPECT_EQ(platform::env::edited(base, {}, set, Platform::Posix),
              (Pairs{{"A", "1"}, {"zib_under_wrapper", "0"}, {"ZIB_UNDER_WRAPPER", "1"}}));
}

TEST(Env, EditedRemovesThenSetsInOrder) {
    using platform::env::Pairs;
    const Pairs base = {{"KEEP", "k"}, {"Gone", "g"}, {"SET", "old"}, {"gone", "g2"}};
    EXPECT_EQ(
        platform::env::edited(base, {"GONE"}, {{"SET", "new"}, {"ADDED", "a"}}, Platform::Windows),
        (Pairs{{"KEEP", "k"}, {"SET", "new"}, {"ADDED", "a"}}));
    // On POSIX, SET was between Gone and gone in base but comes out after gone: set pairs are
    // appended in their own order rather than replaced where they stood, and removal matches the
    // exact case only.
    EXPECT_EQ(
        platform::env::edited(base, {"GONE"}, {{"SET", "new"}, {"ADDED", "a"}}, Platform::Posix),
        (Pairs{{"KEEP", "k"}, {"Gone", "g"}, {"gone", "g2"}, {"SET", "new"}, {"ADDED", "a"}}));
    // With nothing to remove or set, base comes back unchanged, order included.
    EXPECT_EQ(platform::env::edited(base, {}, {}, Platform::Posix), base);
}

}  // namespace
