/*
 * parse reads one knob's milliseconds from a comma-separated list of name=value entries, and name
 * gives a knob's text. value returns the given default unless the ZIB_TEST_TIMING environment
 * variable sets that knob.
 */
#include "platform/test_timing.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using platform::test_timing::Knob;

TEST(TestTiming, ParseTable) {
    struct Case {
        const char* text;
        Knob knob;
        std::optional<std::chrono::milliseconds> value;
    };
    // Each text is parsed once per knob named. The same text can yield a value for one knob and
    // none for another.
    const Case cases[] = {
        {"touch-respawn=300", Knob::TouchRespawn, 300ms},
        {"touch-respawn=300", Knob::RetryFirst, std::nullopt},
        {"retry-first=50,spool-lock-wait=1000", Knob::SpoolLockWait, 1000ms},
        {"retry-first=50,spool-lock-wait=1000", Knob::RetryFirst, 50ms},
        {"retry-first=0", Knob::RetryFirst, 0ms},
        // The last mention counts; a bad one leaves the one before.
        {"retry-first=5,retry-first=7", Knob::RetryFirst, 7ms},
        {"retry-first=5,retry-first=x", Knob::RetryFirst, 5ms},
        // Nothing but whole milliseconds, within a day, under the name exactly.
        {"retry-first=", Knob::RetryFirst, std::nullopt},
        {"retry-first=-1", Knob::RetryFirst, std::nullopt},
        {"retry-first=1.5", Knob::RetryFirst, std::nullopt},
        {"retry-first=10ms", Knob::RetryFirst, std::nullopt},
        {"retry-first= 10", Knob::RetryFirst, std::nullopt},
        {"retry-first=86400001", Knob::RetryFirst, std::nullopt},
        {"retry-first=99999999999999999999", Knob::RetryFirst, std::nullopt},
        {"retry-first=86400000", Knob::RetryFirst, 86400000ms},
        {" retry-first=10", Knob::RetryFirst, std::nullopt},
        {"retry-firsts=10", Knob::RetryFirst, std::nullopt},
        {"retry-first", Knob::RetryFirst, std::nullopt},
        {",,retry-first=10,", Knob::RetryFirst, 10ms},
        {"", Knob::TouchRespawn, std::nullopt},
        {"orphan-grace=200", Knob::OrphanGrace, 200ms},
        {"write-limit=1,answer-wait=2", Knob::WriteLimit, 1ms},
        {"write-limit=1,answer-wait=2", Knob::AnswerWait, 2ms},
    };
    // The streamed text and knob name identify which row failed.
    for (const auto& c : cases)
        EXPECT_EQ(platform::test_timing::parse(c.text, c.knob), c.value)
            << c.text << " / " << platform::test_timing::name(c.knob);
}

// The variable is read when value is called, so ScopedEnv changes take effect between calls.
TEST(TestTiming, WithoutTheVariableEveryConstantKeepsItsValue) {
    {
        // std::nullopt removes the variable for this block only.
        testsupport::ScopedEnv unset("ZIB_TEST_TIMING", std::nullopt);
        // With the variable absent, each knob hands back the caller's default unchanged.
        for (const Knob knob : {Knob::TouchRespawn, Knob::RetryFirst, Knob::SpoolLockWait,
                                Knob::OrphanGrace, Knob::WriteLimit, Knob::AnswerWait})
            EXPECT_EQ(platform::test_timing::value(knob, 10s), 10s);
    }
    // Only touch-respawn is set here. 250 replaces the 10 s default.
    testsupport::ScopedEnv set("ZIB_TEST_TIMING", "touch-respawn=250");
    EXPECT_EQ(platform::test_timing::value(Knob::TouchRespawn, 10s), 250ms);
    // A knob not named in the variable keeps its default even while the variable is set.
    EXPECT_EQ(platform::test_timing::value(Knob::SpoolLockWait, 5s), 5s);
}

}  // namespace
