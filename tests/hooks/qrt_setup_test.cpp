// qrt-setup has nothing to set up in this build and must not claim otherwise.
#include <gtest/gtest.h>

#include "support/test_support.hpp"

TEST(QrtSetup, SaysSoAndFails) {
    testsupport::TempHome home;
    const auto r = testsupport::run_zib({"qrt-setup"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "qrt-setup: this build carries no QRT workflow; nothing was set up\n");
}
