#include "base/error.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

TEST(ContainStop, StopBecomesTheErrorOtherExceptionsPass) {
    const auto stopped = base::contain_stop([] { base::stop("Failed to create zibery dir"); });
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error(), "Failed to create zibery dir");

    int calls = 0;
    EXPECT_TRUE(base::contain_stop([&] { ++calls; }).has_value());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(base::contain_stop([] { return 7; }), 7);

    // Only the designed stop is contained: a bug still surfaces.
    EXPECT_THROW((void)base::contain_stop([]() -> int { throw std::logic_error("bug"); }),
                 std::logic_error);
}

}  // namespace
