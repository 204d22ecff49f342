/*
 * Tests base::contain_stop and base::run_to_end. contain_stop turns a stop into the error of an
 * expected and lets every other exception pass. run_to_end maps a body's returned status, a stop,
 * or any other throw to an exit status and message.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <functional>
#include <new>
#include <optional>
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
    // A body that returns a value gives that value inside the expected.
    EXPECT_EQ(base::contain_stop([] { return 7; }), 7);

    // Only the designed stop is contained: a bug still surfaces.
    EXPECT_THROW((void)base::contain_stop([]() -> int { throw std::logic_error("bug"); }),
                 std::logic_error);
}

TEST(ContainStop, AnAnswerWithATextErrorKeepsItsType) {
    using Answer = std::expected<int, std::string>;
    const auto fine = base::contain_stop([]() -> Answer { return 3; });
    // A body already returning expected<T, std::string> is not wrapped again; a stop becomes its
    // error directly.
    static_assert(std::is_same_v<std::remove_const_t<decltype(fine)>, Answer>);
    EXPECT_EQ(fine, 3);
    EXPECT_EQ(base::contain_stop([]() -> Answer { return std::unexpected("full"); }),
              Answer(std::unexpected("full")));
    EXPECT_EQ(base::contain_stop([]() -> Answer { base::stop("no home"); }),
              Answer(std::unexpected("no home")));
}

TEST(RunToEnd, StatusStopAndEveryOtherExceptionEndTheProgramWithAStatus) {
    // A plain status passes through with no message; a stop gives 1 with its text, even an empty
    // one; anything else gives 70 with an "internal error: " message.
    const struct {
        const char* name;
        std::function<int()> body;
        int status;
        std::optional<std::string> message;
    } cases[] = {
        {"status", [] { return 3; }, 3, std::nullopt},
        {"stop", []() -> int { base::stop("No perch for this session"); }, 1,
         "No perch for this session"},
        {"empty stop", []() -> int { base::stop(""); }, 1, ""},
        {"logic error", []() -> int { throw std::logic_error("argument 'id' filed wrong"); }, 70,
         "internal error: argument 'id' filed wrong"},
        {"out of memory", []() -> int { throw std::bad_alloc(); }, 70,
         std::string("internal error: ") + std::bad_alloc().what()},
        {"not an exception", []() -> int { throw 42; }, 70,
         "internal error: an exception of unknown type"},
    };
    for (const auto& c : cases) {
        // Labels any failing comparison with the case's name.
        SCOPED_TRACE(c.name);
        const base::Ending ending = base::run_to_end(c.body);
        EXPECT_EQ(ending.status, c.status);
        EXPECT_EQ(ending.message, c.message);
    }
}

}  // namespace
