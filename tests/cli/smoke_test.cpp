/*
 * Runs the built binary with --version and expects exit code 0 and ZIB_VERSION in its output.
 */
#include <gtest/gtest.h>

#include "support/test_support.hpp"

TEST(Binary, PrintsVersion) {
    auto r = testsupport::run_zib({"--version"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find(ZIB_VERSION), std::string::npos);
}
