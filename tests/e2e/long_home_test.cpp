// A state home deep enough that its paths pass Windows' old 260-character limit (a profile
// folder with a long name, a project nested in it): every command that walks the perches sees
// them, and a poll, a session's clean-up and a live agent work there as anywhere.
#include <gtest/gtest.h>

#include "platform/file_io.hpp"
#include "platform/folder.hpp"
#include "state/perch_record.hpp"
#include "support/fake_claude_env.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::BackgroundProcess;
using testsupport::contains;
using testsupport::eventually;
using testsupport::run_zib;

TEST(LongHome, EveryCommandWorksInAHomeDeeperThan300Characters) {
    testsupport::TempDir base;
    fs::path deep = base.path();
    // Six parts of 50 characters each, with their separators, add 306 characters to the temporary
    // base, so the home passes 300 characters whatever the base's own length; the assertion below
    // checks it.
    for (const char part : {'a', 'b', 'c', 'd', 'e', 'f'}) deep /= std::string(50, part);
    ASSERT_GT(deep.native().size(), 300u);
    fs::create_directories(deep);
    // Every zib run below finds its state under this deep folder through KVR_HOME.
    testsupport::ScopedEnv home("KVR_HOME", deep.string());
    testsupport::FakeClaude claude;
    claude.script(R"({"default":{"exit":1,"is_error":true}})");
    const fs::path zibery = deep / "zibery";
    // A perch counts as online while its ready file exists; the check goes through the program's
    // own file layer, at the same deep paths.
    const auto ready = [&](const std::string& id) {
        return platform::file_io::entry_exists(zibery / id / "ready");
    };

    auto r = run_zib({"setup", "alpha"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    BackgroundProcess poll(
        {testsupport::zib_binary().string(), "poll", "beta", "--session-id", "sess-deep"});
    // Waits until beta's record names this very poll and its ready file exists, so the commands
    // below meet an online perch, not one still starting.
    ASSERT_TRUE(eventually([&] {
        const auto info = state::perch_record::read_info(zibery / "beta" / "info.json");
        return info && info->pid.number() == static_cast<std::uint32_t>(poll.pid()) &&
               ready("beta");
    })) << poll.err();

    r = run_zib({"list", "--all"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "alpha") && contains(r.out, "beta")) << r.out;
    r = run_zib({"doctor"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_FALSE(contains(r.out + r.err, "cannot list")) << r.out << r.err;

    // The poll was started with this session id, so the session's clean-up ends it: the poll exits
    // 0 and its ready file goes.
    r = run_zib({"cleanup-session", "sess-deep"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(contains(r.err, "CLEANED:beta (session cleanup)")) << r.err;
    EXPECT_EQ(poll.wait(20000), 0);
    EXPECT_FALSE(ready("beta"));

    // Without ZIB_SESSION_ID and from the short base folder, these commands run as from a project
    // outside any session.
    const testsupport::RunOptions in_project{.env = {{"ZIB_SESSION_ID", std::nullopt}},
                                             .cwd = base.path()};
    r = run_zib({"live", "start", "gamma", "--period", "60"}, in_project);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // A live start brings up a second perch for the wrapper, named with the -psyche suffix.
    EXPECT_TRUE(ready("gamma-psyche"));
    r = run_zib({"live", "list"}, in_project);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "gamma")) << r.out;
    r = run_zib({"live", "stop", "gamma"}, in_project);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Stopped gamma (wrapper ended)\n");
    EXPECT_FALSE(ready("gamma-psyche"));

    r = run_zib({"stop", "--all"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "Stopped alpha\n")) << r.out;
    EXPECT_FALSE(ready("alpha"));

    // What a session's clean-up removes goes whole, however deep it lies.
    const fs::path tree = deep / "tree";
    // Two 40-character folders nest the file deeper still; the listing must show just the one
    // folder at the top, and remove_tree must take the whole tree.
    testsupport::write_file(tree / std::string(40, 'x') / std::string(40, 'y') / "f", "1");
    const auto listed = platform::folder::list(tree);
    ASSERT_TRUE(listed.has_value()) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_TRUE(listed->front().folder);
    EXPECT_EQ(listed->front().name, fs::path(std::string(40, 'x')));
    const auto removed = platform::folder::remove_tree(tree);
    EXPECT_TRUE(removed.has_value()) << removed.error();
    EXPECT_FALSE(platform::file_io::entry_exists(tree));
}

}  // namespace
