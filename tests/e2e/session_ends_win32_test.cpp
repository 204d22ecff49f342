// A session killed outright on Windows (TerminateProcess of its Claude Code process): the poll
// it started, which outlives it, waits on that process's handle, ends, and leaves the perch
// offline, so that what is sent then waits in the spool.
#include <gtest/gtest.h>

#include "state/perch_record.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;

TEST(SessionEndsWin32, APollEndsWithItsSessionTerminated) {
    testsupport::TempHome home;
    testsupport::TempDir bin;
    // A host named like Claude Code whose child is started detached and so outlives it.
    const fs::path claude = testsupport::install_program_as(
        testsupport::built_program(TEST_CHILD_BINARY), bin.path(), "claude-self");
    testsupport::BackgroundProcess session(
        {claude.string(), "detachstay", testsupport::zib_binary().string(), "poll", "k1"});
    const fs::path perch = home.zibery() / "k1";
    std::optional<std::uint32_t> poll;
    ASSERT_TRUE(testsupport::eventually([&] {
        const auto r = state::perch_record::read_info(perch / "info.json");
        if (!r || !r->pid.number() || !r->parent_start) return false;
        poll = r->pid.number();
        return r->parent_pid == static_cast<std::uint32_t>(session.pid()) &&
               fs::exists(perch / "ready");
    })) << session.err();
    const testsupport::KnownProcess polling(*poll);

    session.kill();
    ASSERT_TRUE(session.wait(30000));
    ASSERT_TRUE(testsupport::eventually([&] { return polling.gone(); }));
    EXPECT_FALSE(fs::exists(perch / "ready"));
    EXPECT_TRUE(fs::exists(perch / ".session-ended"));
    const auto sent = testsupport::run_zib({"send", "k1", "bob"}, {.stdin_text = "later"});
    EXPECT_TRUE(sent.out.starts_with("SPOOLED:k1")) << sent.out << sent.err;
}

}  // namespace
