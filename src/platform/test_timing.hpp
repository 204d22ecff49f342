#pragma once
// The timing constants that the tests may shorten, so that none waits out a pause it does not
// test. They are all set through one variable, ZIB_TEST_TIMING: comma-separated name=milliseconds
// pairs, e.g. "touch-respawn=300,retry-first=50". A constant it does not name, and every constant
// when the variable is absent, keeps the value the program runs with.
#include <chrono>
#include <optional>
#include <string_view>

namespace platform::test_timing {

enum class Knob {
    TouchRespawn,   // "touch-respawn": a spine starts its touch loop again at most this often
    RetryFirst,     // "retry-first": the first pause of a poll's or wrapper's retry back-off
    SpoolLockWait,  // "spool-lock-wait": how long keeping a message waits for a held spool
    OrphanGrace,    // "orphan-grace": how long a wrapper gives a Self found gone to come back
    WriteLimit,     // "write-limit": how long a sender may take to write a frame to a listener
    AnswerWait,     // "answer-wait": how long a sender waits for a listener's answer
};

// The name `knob` goes by in ZIB_TEST_TIMING.
std::string_view name(Knob knob);

// The milliseconds `text` (ZIB_TEST_TIMING's form) gives `knob`, or nothing where it names it not
// at all or not with a whole number of milliseconds (the last mention counts).
std::optional<std::chrono::milliseconds> parse(std::string_view text, Knob knob);

// `standard`, or what ZIB_TEST_TIMING gives `knob` instead. Read anew on every call.
std::chrono::milliseconds value(Knob knob, std::chrono::milliseconds standard);

}  // namespace platform::test_timing
