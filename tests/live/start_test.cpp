// The pieces of starting an agent that others rely on: the wrapper's command line, the pid
// file, the session name, the log relocation and the dead-psyche report.
#include "live/start.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/cli.hpp"
#include "live/agent_lock.hpp"
#include "live/boot_spine.hpp"
#include "platform/file_lock.hpp"
#include "state/zibery.hpp"
#include "support/sleeper.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::write_file;

TEST(WrapperCommandLine, ParsesBackIntoTheWrapperCommand) {
    EXPECT_EQ(live::start::session_name("t", 0, 0, 0), "t-psyche-0-00-00");
    EXPECT_EQ(live::start::session_name("ag", 3, 14, 30), "ag-psyche-3-14-30");

    // An id that looks like an option still lands in its positional.
    for (const std::string id : {"alpha", "-x", "--all"}) {
        auto args = live::start::wrapper_args(id, 1200, 4294967295u, id + "-psyche-7-09-05");
        EXPECT_EQ(args[0], "_psyche-wrapper");
        args.insert(args.begin(), "zib");
        auto parsed = cli::Cli::parse_words(args);
        ASSERT_TRUE(parsed && parsed->command) << id;
        const auto* wrapper = std::get_if<cli::Commands::PsycheWrapper>(&parsed->command->value);
        ASSERT_NE(wrapper, nullptr);
        EXPECT_EQ(wrapper->self_id, id);
        EXPECT_EQ(wrapper->period, 1200u);
        EXPECT_EQ(wrapper->gen, 4294967295u);
        EXPECT_EQ(wrapper->session_name, id + "-psyche-7-09-05");
    }
}

TEST(WrapperPidFile, OneNamePerSelfInTheStateHome) {
    testsupport::TempHome home;
    EXPECT_EQ(state::zibery::wrapper_pid_file("alpha"),
              home.zibery() / ".psyche-wrapper-alpha.pid");
    EXPECT_FALSE(live::agent_lock::read_pid_file("alpha"));
    for (const std::string text : {"", "abc", "0", "12x", "-5", "99999999999"}) {
        write_file(state::zibery::wrapper_pid_file("alpha"), text);
        EXPECT_FALSE(live::agent_lock::read_pid_file("alpha")) << text;
    }
    // The hand-off writes the bare number; a line feed is accepted too.
    for (const std::string text : {"4321", "4321\n"}) {
        write_file(state::zibery::wrapper_pid_file("alpha"), text);
        const auto record = live::agent_lock::read_pid_file("alpha");
        ASSERT_TRUE(record) << text;
        EXPECT_EQ(record->pid, 4321u);
        EXPECT_TRUE(record->written);
    }
}

// A wrapper is known by the start token it records beside its pid file, however the file's
// time and the process's start time compare (a step of the wall clock moves one, not the
// other); a wrapper of an older build, which records none, is judged as before.
TEST(WrapperPidFile, TheWrapperIsKnownByItsStartTokenAlone) {
    testsupport::TempHome home;
    const testsupport::Sleeper wrapper(/*as_zib=*/true);
    const fs::path pid_file = state::zibery::wrapper_pid_file("alpha");
    const fs::path start_file = home.zibery() / ".psyche-wrapper-alpha.start";
    const auto backdate = [&] {
        fs::last_write_time(pid_file, fs::file_time_type::clock::now() - std::chrono::hours(2));
    };
    struct Case {
        const char* name;
        std::optional<std::string> start;  // the start file's text; nothing: none
        bool running;
    };
    const Case cases[] = {
        {"its token", wrapper.json() + " " + wrapper.start_json() + "\n", true},
        {"another process's token", wrapper.json() + " " + wrapper.start_json(1) + "\n", false},
        {"a token of another pid", "1 " + wrapper.start_json() + "\n", false},
        // An older build's wrapper: this file looks written before the process began.
        {"no token", std::nullopt, false},
    };
    for (const auto& c : cases) {
        write_file(pid_file, wrapper.json());
        backdate();
        std::error_code ec;
        fs::remove(start_file, ec);
        if (c.start) write_file(start_file, *c.start);
        const auto record = live::agent_lock::read_pid_file("alpha");
        ASSERT_TRUE(record) << c.name;
        EXPECT_EQ(record->running(), c.running) << c.name;
        EXPECT_EQ(live::agent_lock::pid_file_names_running_wrapper("alpha"), c.running) << c.name;
    }
    live::agent_lock::remove_pid_file("alpha");
    EXPECT_FALSE(fs::exists(pid_file));
    EXPECT_FALSE(fs::exists(start_file));
}

// A holder of the launch lock is given the time it allowed itself on the monotonic clock: a
// wall clock set forward meanwhile does not make a waiter give up on it early.
TEST(LaunchLock, AHoldersTimeIsCountedOnTheMonotonicClock) {
    testsupport::TempHome home;
    const testsupport::Sleeper holder(/*as_zib=*/false);
    const fs::path launch = state::zibery::zibery_dir() / ".psyche-wrapper-alpha.launch";
    auto held = platform::file_lock::FileLock::try_beside(launch);
    ASSERT_TRUE(held && held->has_value());
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    const auto wall = testsupport::system_epoch_secs();
    // By the wall clock its time was up an hour ago; by the monotonic one it has a second left.
    write_file(launch, fmt::format("{} {} {} {} {} {}\n", holder.pid(), holder.start_json(),
                                   wall - 3660, wall - 3600, now_ms - 59000, now_ms + 1000));
    const auto began = std::chrono::steady_clock::now();
    const auto taken = live::agent_lock::Launch::take("alpha");
    const auto waited = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(taken);
    EXPECT_TRUE(taken.error().held);
    EXPECT_GE(waited, std::chrono::milliseconds(1000)) << taken.error().message;
}

TEST(RelocateLogFile, CopiesAppendsAndEmptiesTheSource) {
    testsupport::TempDir dir;
    const fs::path source = dir.path() / "agent.log";
    const fs::path dest = dir.path() / "out" / "deeper";

    live::start::relocate_log_file(source, dest, "agent.log");  // no source: nothing made
    EXPECT_FALSE(fs::exists(dest));

    fs::create_directories(dir.path() / "folder.log");
    live::start::relocate_log_file(dir.path() / "folder.log", dest, "agent.log");
    EXPECT_FALSE(fs::exists(dest));

    write_file(source, "test log content\nline two\n");
    live::start::relocate_log_file(source, dest, "agent.log");
    EXPECT_EQ(read_file(dest / "agent.log"), "test log content\nline two\n");
    EXPECT_TRUE(fs::exists(source));
    EXPECT_EQ(fs::file_size(source), 0u);

    // An earlier relocated copy is never replaced.
    write_file(source, "third\n");
    live::start::relocate_log_file(source, dest, "agent.log");
    EXPECT_EQ(read_file(dest / "agent.log"), "test log content\nline two\nthird\n");
    EXPECT_EQ(fs::file_size(source), 0u);
}

TEST(RelocateLogFile, AFailedCopyLeavesTheSource) {
    testsupport::TempDir dir;
    const fs::path source = dir.path() / "agent.log";
    write_file(source, "keep\n");
    // The destination name is taken by a folder: the copy cannot be written.
    fs::create_directories(dir.path() / "out" / "agent.log");
    live::start::relocate_log_file(source, dir.path() / "out", "agent.log");
    EXPECT_EQ(read_file(source), "keep\n");
}

TEST(ExtractPsycheDeadId, ReadsWellFormedReportsOnly) {
    const struct {
        std::string text;
        std::optional<std::string> id;
    } cases[] = {
        {"PSYCHE_DEAD: ", std::nullopt},
        {"<EVENT type=\"msg\" from=\"x\">hello world</EVENT>", std::nullopt},
        {"PSYCHE_DEAD: a-psyche", "a-psyche"},
        {"PSYCHE_DEAD: foo\nother content", "foo"},
        {"<EVENT type=\"msg\" from=\"s-touch\">PSYCHE_DEAD: a-psyche</EVENT>", "a-psyche"},
        {"PSYCHE_DEAD: a_b-9\r\n", "a_b-9"},
        {"PSYCHE_DEAD:   padded  ", "padded"},
        {"PSYCHE_DEAD: ../x", std::nullopt},
        {"PSYCHE_DEAD: a b", std::nullopt},
        {"PSYCHE_DEAD: a.b", std::nullopt},
        {"PSYCHE_DEAD:a-psyche", std::nullopt},
        {"psyche_dead: a-psyche", std::nullopt},
        {"PSYCHE_DEAD: \xc3\xa9t\xc3\xa9", std::nullopt},
        {"first PSYCHE_DEAD: one then PSYCHE_DEAD: two", std::nullopt},
        {"x PSYCHE_DEAD: one<br>PSYCHE_DEAD: two", "one"},
    };
    for (const auto& c : cases) {
        const auto got = live::boot_spine::extract_psyche_dead_id(c.text);
        EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.id)
            << c.text;
    }
}

}  // namespace
