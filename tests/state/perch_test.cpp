// The perch's identity rule and the questions built on it: which recorded process still runs,
// whether a perch is online or still served, and what a start of its session does with it.
#include "state/perch.hpp"

#include <gtest/gtest.h>

#include "platform/process_identity.hpp"
#include "platform/this_process.hpp"
#include "support/sleeper.hpp"
#include "support/test_support.hpp"

namespace {

using state::perch::Process;
using state::perch::Return;
using state::perch_record::InfoJson;
using state::perch_record::PidValue;

// A process that ran and has ended: its pid and start token.
struct Ended {
    std::uint32_t pid = 0;
    std::uint64_t start = 0;
};
Ended ended_process() {
    testsupport::Sleeper sleeper(/*as_zib=*/false);
    const auto token = platform::process_identity::start_token(sleeper.pid());
    EXPECT_TRUE(token);
    sleeper.end();
    return {sleeper.pid(), token.value_or(1)};
}

const std::uint32_t kSelf = platform::this_process::pid();
const std::uint64_t kSelfStart = platform::process_identity::own_start_token();

TEST(PerchJudge, EveryCaseOfPidStartTokenAndRecordAge) {
    const Ended ended = ended_process();
    const auto began = platform::process_identity::process_start_epoch(kSelf);
    ASSERT_TRUE(began);
    struct Case {
        const char* name;
        std::uint32_t pid;
        std::optional<std::uint64_t> start;
        std::optional<std::int64_t> written;
        Process want;
    };
    const Case cases[] = {
        {"the very process", kSelf, kSelfStart, std::nullopt, Process::Running},
        {"the very process, an old record", kSelf, kSelfStart, *began - 3600, Process::Running},
        {"its pid, another process", kSelf, kSelfStart + 1, std::nullopt, Process::Gone},
        {"ended, with its token", ended.pid, ended.start, std::nullopt, Process::Gone},
        {"no such pid, no token", 4294967295u, std::nullopt, std::nullopt, Process::Gone},
        {"pid 0", 0, std::nullopt, std::nullopt, Process::Gone},
        {"running, no token, age unknown", kSelf, std::nullopt, std::nullopt, Process::Unsure},
        {"running, no token, written after it began", kSelf, std::nullopt, *began + 60,
         Process::Unsure},
        // A second of slack for the rounding of either time.
        {"running, no token, written a second before", kSelf, std::nullopt, *began - 1,
         Process::Unsure},
        {"running, no token, written before it began", kSelf, std::nullopt, *began - 60,
         Process::Gone},
    };
    for (const auto& c : cases)
        EXPECT_EQ(state::perch::judge(c.pid, c.start, c.written), c.want) << c.name;
}

InfoJson record_of(PidValue pid, std::optional<std::uint64_t> pid_start,
                   std::optional<std::uint32_t> parent, std::optional<std::uint64_t> parent_start) {
    InfoJson r;
    r.zib_id = "p";
    r.started = "2026-01-01 00:00:00 PST";
    r.mode = "listen";
    r.pid = std::move(pid);
    r.session_id = "s";
    r.pid_start = pid_start;
    r.parent_pid = parent;
    r.parent_start = parent_start;
    return r;
}

// Online asks every process the record names; served asks only for its session's.
TEST(PerchOnline, ByItsListenerAndItsSessionsProcess) {
    const Ended ended = ended_process();
    const PidValue busy = PidValue::Text("BUSY");
    struct Case {
        const char* name;
        InfoJson record;
        bool online, served;
        std::optional<std::uint32_t> gone;  // the process gone_keeper names
    };
    const Case cases[] = {
        {"poll and session run", record_of(PidValue::Number(kSelf), kSelfStart, kSelf, kSelfStart),
         true, true, std::nullopt},
        {"a poll that outlived its killed session",
         record_of(PidValue::Number(kSelf), kSelfStart, ended.pid, ended.start), false, false,
         ended.pid},
        // Not known exactly (it was not running when the record was written): not asked.
        {"a poll whose session's process was never known",
         record_of(PidValue::Number(kSelf), kSelfStart, ended.pid, std::nullopt), true, false,
         std::nullopt},
        {"a killed poll of a running session",
         record_of(PidValue::Number(ended.pid), ended.start, kSelf, kSelfStart), false, true,
         ended.pid},
        {"set up, session runs", record_of(busy, std::nullopt, kSelf, kSelfStart), true, true,
         std::nullopt},
        {"set up, session ended", record_of(busy, std::nullopt, ended.pid, ended.start), false,
         false, ended.pid},
        {"set up, an older record's session gone",
         record_of(busy, std::nullopt, 4294967295u, std::nullopt), false, false, 4294967295u},
        {"names no process", record_of(busy, std::nullopt, std::nullopt, std::nullopt), true, true,
         std::nullopt},
    };
    // A spine runs detached: the process that started it, gone, is no session of it.
    InfoJson spine = record_of(PidValue::Number(kSelf), kSelfStart, ended.pid, ended.start);
    spine.state = state::perch_record::PerchState::Spine;
    EXPECT_TRUE(state::perch::is_online(true, &spine));
    for (const auto& c : cases) {
        EXPECT_EQ(state::perch::is_online(true, &c.record), c.online) << c.name;
        EXPECT_EQ(state::perch::is_served(true, &c.record), c.served) << c.name;
        const auto gone = state::perch::gone_keeper(c.record);
        EXPECT_EQ(gone ? std::optional<std::uint32_t>(gone->pid) : std::nullopt, c.gone) << c.name;
        // Without a ready file or a record, nothing is online or served.
        EXPECT_FALSE(state::perch::is_online(false, &c.record)) << c.name;
        EXPECT_FALSE(state::perch::is_served(false, &c.record)) << c.name;
    }
    EXPECT_FALSE(state::perch::is_online(true, nullptr));
    EXPECT_FALSE(state::perch::is_served(true, nullptr));
}

// What a start of the session does with a perch whose record names it, in the process `kSelf`.
TEST(PerchReturn, TheStartOfASessionTakesBackOnlyWhatItsEndLeft) {
    const Ended ended = ended_process();
    testsupport::Sleeper other(/*as_zib=*/false);
    const auto other_start = platform::process_identity::start_token(other.pid());
    const PidValue busy = PidValue::Text("BUSY");
    struct Case {
        const char* name;
        bool ready, ended;
        InfoJson record;
        Return want;
    };
    const Case cases[] = {
        {"this process's already", true, false, record_of(busy, std::nullopt, kSelf, kSelfStart),
         Return::Kept},
        {"another living process of the session", true, false,
         record_of(busy, std::nullopt, other.pid(), other_start), Return::Held},
        {"marked online, its process gone", true, false,
         record_of(busy, std::nullopt, ended.pid, ended.start), Return::Adopted},
        {"marked online, naming no process", true, false,
         record_of(busy, std::nullopt, std::nullopt, std::nullopt), Return::Adopted},
        {"taken offline by the session's end", false, true,
         record_of(busy, std::nullopt, ended.pid, ended.start), Return::Back},
        {"stopped on purpose", false, false, record_of(busy, std::nullopt, ended.pid, ended.start),
         Return::Stopped},
        {"stopped on purpose in this very process", false, false,
         record_of(busy, std::nullopt, kSelf, kSelfStart), Return::Stopped},
    };
    for (const auto& c : cases)
        EXPECT_EQ(state::perch::return_decision(c.ready, c.ended, c.record, kSelf), c.want)
            << c.name;
}

}  // namespace
