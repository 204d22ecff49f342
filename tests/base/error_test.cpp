#include "base/error.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <stdexcept>
#include <string>
#include <type_traits>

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

TEST(ContainStop, AnAnswerWithATextErrorKeepsItsType) {
    using Answer = std::expected<int, std::string>;
    const auto fine = base::contain_stop([]() -> Answer { return 3; });
    static_assert(std::is_same_v<std::remove_const_t<decltype(fine)>, Answer>);
    EXPECT_EQ(fine, 3);
    EXPECT_EQ(base::contain_stop([]() -> Answer { return std::unexpected("full"); }),
              Answer(std::unexpected("full")));
    EXPECT_EQ(base::contain_stop([]() -> Answer { base::stop("no home"); }),
              Answer(std::unexpected("no home")));
}

}  // namespace
