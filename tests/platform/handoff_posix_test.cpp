// The hand-off on POSIX: file identity through links, the installed build found through
// Claude Code's record, and the child that shares this process's descriptors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "platform/env_names.hpp"
#include "platform/handoff.hpp"
#include "state/installed_build.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace platform::handoff;
using namespace state::installed_build;
using testsupport::ScopedEnv;
using testsupport::TempDir;

TEST(Handoff, IsSameFileTable) {
    TempDir dir;
    const fs::path d = dir.path();
    testsupport::write_file(d / "file", "x");
    testsupport::write_file(d / "other", "x");
    fs::create_directory(d / "sub");
    fs::create_symlink(d / "file", d / "link");
    // Paths that are equal as written match without a look at the file system; otherwise ".", ".."
    // and links are resolved to the file they name, so two distinct files with the same content,
    // or two missing names, do not match.
    const struct {
        fs::path a, b;
        bool same;
    } cases[] = {
        {d / "missing", d / "missing", true},  // equal as paths: the file system is not asked
        {"a//b", "a/b", true},
        {d / "missing1", d / "missing2", false},
        {d / "file", d / "." / "file", true},
        {d / "file", d / "sub" / ".." / "file", true},
        {d / "link", d / "file", true},
        {d / "file", d / "other", false},
        {d / "file", d / "missing", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_same_file(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

// A Claude Code configuration folder whose installed-plugins record points at an install
// folder holding bin/zib.
struct FakeInstall {
    // config stands for the Claude Code configuration folder, install for the plugin's install
    // folder.
    TempDir config, install;
    fs::path exe() const { return install.path() / "bin" / "zib"; }
    void record(const std::string& install_path) const {
        testsupport::write_file(config.path() / "plugins" / "installed_plugins.json",
                                R"({"version":2,"plugins":{"kvr@zunder":[{"installPath":")" +
                                    install_path + R"(","version":"1.10.13"}]}})");
    }
    // The default permissions make the script executable by its owner.
    void build(fs::perms perms = fs::perms::owner_all) const {
        testsupport::write_file(exe(), "#!/bin/sh\n");
        fs::permissions(exe(), perms);
    }
};

TEST(Handoff, AvailableWhenAnotherExecutableBuildIsInstalled) {
    FakeInstall f;
    f.record(f.install.path().string());
    f.build();
    ScopedEnv cfg("CLAUDE_CONFIG_DIR", f.config.path().string());
    // handoff_available finds the configuration folder through CLAUDE_CONFIG_DIR and offers the
    // installed build's bin/zib.
    EXPECT_EQ(handoff_available(), f.exe());
}

TEST(Handoff, NoneForTheBuildThisProcessCameFromUntilItIsReinstalled) {
    FakeInstall f;
    f.record(f.install.path().string());
    f.build();
    ScopedEnv cfg("CLAUDE_CONFIG_DIR", f.config.path().string());
    const auto identity = build_identity(f.exe());
    ASSERT_TRUE(identity);
    {
        // With ZIB_HANDOFF_BUILD equal to the installed build's identity, this process counts as
        // already coming from that build, so no hand-off is offered.
        ScopedEnv came_from(platform::env_name::ZIB_HANDOFF_BUILD, *identity);
        EXPECT_EQ(handoff_available(), std::nullopt);
        // The same path with other content is another build.
        testsupport::write_file(f.exe(), "#!/bin/sh\nexit 0\n");
        // The identity follows the content, not only the path, so a reinstall at the same path is
        // a new build.
        EXPECT_NE(build_identity(f.exe()), identity);
        EXPECT_EQ(handoff_available(), f.exe());
    }
    // Any other recorded identity leaves the hand-off available.
    ScopedEnv other(platform::env_name::ZIB_HANDOFF_BUILD, "some other build");
    EXPECT_EQ(handoff_available(), f.exe());
    EXPECT_EQ(build_identity(f.install.path() / "missing"), std::nullopt);
}

TEST(Handoff, HomeClaudeFolderWhenConfigDirDoesNotCount) {
    TempDir home;
    FakeInstall f;
    f.build();
    testsupport::write_file(
        home.path() / ".claude" / "plugins" / "installed_plugins.json",
        R"({"plugins":{"kvr@zunder":[{"installPath":")" + f.install.path().string() + R"("}]}})");
    // An empty CLAUDE_CONFIG_DIR counts as unset, so HOME/.claude is used; this record also lacks
    // the version fields and is still accepted.
    ScopedEnv cfg("CLAUDE_CONFIG_DIR", "");
    ScopedEnv h("HOME", home.path().string());
    EXPECT_EQ(handoff_available(), f.exe());
}

TEST(Handoff, NoneCases) {
    // On Linux /proc/self/exe names the running binary; canonical gives the path of the test
    // executable itself.
    const fs::path running = fs::canonical("/proc/self/exe");
    {  // no record
        FakeInstall f;
        f.build();
        // handoff_target takes the configuration folder and the running executable directly
        // instead of reading the environment.
        EXPECT_EQ(handoff_target(f.config.path(), running), std::nullopt);
    }
    {  // record that is not JSON
        FakeInstall f;
        f.build();
        testsupport::write_file(f.config.path() / "plugins" / "installed_plugins.json",
                                "{\"plugins\":");
        EXPECT_EQ(handoff_target(f.config.path(), running), std::nullopt);
    }
    {  // no build in the install folder
        FakeInstall f;
        f.record(f.install.path().string());
        EXPECT_EQ(handoff_target(f.config.path(), running), std::nullopt);
    }
    {  // a build that cannot be run
        FakeInstall f;
        f.record(f.install.path().string());
        f.build(fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(handoff_target(f.config.path(), running), std::nullopt);
    }
    {  // a NUL would cut the path short: the checks would judge another file than the one run
        FakeInstall f;
        testsupport::write_file(f.install.path() / "x", "#!/bin/sh\n");
        fs::permissions(f.install.path() / "x", fs::perms::owner_all);
        f.record((f.install.path() / "x").string() + "\\u0000/tail");
        EXPECT_EQ(install_path_from_manifest(testsupport::read_file(f.config.path() / "plugins" /
                                                                    "installed_plugins.json")),
                  (f.install.path() / "x").string() + std::string(1, '\0') + "/tail");
        EXPECT_EQ(handoff_target(f.config.path(), running), std::nullopt);
    }
    {  // a relative install folder would be looked up under the current folder
        FakeInstall f;
        f.record("relative/kvr");
        EXPECT_EQ(handoff_target(f.config.path(), running), std::nullopt);
    }
    {  // the installed build is the running one, by symbolic link or by hard link
        FakeInstall f;
        f.record(f.install.path().string());
        fs::create_directories(f.exe().parent_path());
        fs::create_symlink(running, f.exe());
        // The running path is passed unresolved as "/proc/self/exe", and the installed name is a
        // link to the resolved path; both still count as the running build.
        EXPECT_EQ(handoff_target(f.config.path(), "/proc/self/exe"), std::nullopt);

        FakeInstall g;
        g.record(g.install.path().string());
        g.build();
        // A hard link gives the same file a second name with no link to resolve.
        fs::create_hard_link(g.exe(), g.install.path() / "running");
        EXPECT_EQ(handoff_target(g.config.path(), g.install.path() / "running"), std::nullopt);
    }
}

// Points fd `target` at `path` for its lifetime.
class RedirectFd {
  public:
    // The original descriptor is saved with dup; stdio buffers are flushed first so pending output
    // goes to the old target; O_CLOEXEC keeps the temporary descriptor out of any child started
    // before it is closed.
    RedirectFd(int target, const fs::path& path, int flags)
        : target_(target), saved_(::dup(target)) {
        std::fflush(nullptr);
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
        ::dup2(fd, target);
        ::close(fd);
    }
    // Flushes output meant for the file, then puts the saved descriptor back and closes the copy.
    ~RedirectFd() {
        std::fflush(nullptr);
        ::dup2(saved_, target_);
        ::close(saved_);
    }

  private:
    int target_, saved_;
};

TEST(Handoff, ChildSharesStandardStreamsAndGetsAddedVariables) {
    TempDir dir;
    testsupport::write_file(dir.path() / "in", "from stdin");
    ScopedEnv keep("ZIB_KEEP", "kept");
    ScopedEnv old("ZIB_HANDOFF_CHILD", "old");
    std::expected<int, std::string> code;
    {
        RedirectFd in(0, dir.path() / "in", O_RDONLY);
        RedirectFd out(1, dir.path() / "out", O_WRONLY | O_CREAT | O_TRUNC);
        // The redirections end with the block, so later test output goes back to the real stdin
        // and stdout.
        code = spawn_and_wait_inherit_stdio(
            TEST_CHILD_BINARY,
            {"stdin", "env:ZIB_HANDOFF_CHILD", "env:ZIB_KEEP", "env:ZIB_NEW", "exit:3"},
            {{platform::env_name::ZIB_HANDOFF_CHILD, "1"}, {"ZIB_NEW", "n"}});
    }
    ASSERT_TRUE(code.has_value()) << code.error();
    EXPECT_EQ(*code, 3);
    // The child writes one line per argument: stdin, the replaced ZIB_HANDOFF_CHILD ("old" became
    // "1"), the inherited ZIB_KEEP and the added ZIB_NEW.
    EXPECT_EQ(testsupport::read_file(dir.path() / "out"), "stdin:from stdin\n1\nkept\nn\n");

    const auto killed = spawn_and_wait_inherit_stdio(TEST_CHILD_BINARY, {"kill"}, {});
    ASSERT_TRUE(killed.has_value()) << killed.error();
    // A child killed by signal 9 is reported as 128 + 9 = 137, as shells report it.
    EXPECT_EQ(*killed, 128 + 9);

    const auto missing = spawn_and_wait_inherit_stdio("/nonexistent/zib", {}, {});
    ASSERT_FALSE(missing.has_value());
    // rfind with position 0 finds only a match at the start, so the error must begin with "exec
    // failed: ".
    EXPECT_EQ(missing.error().rfind("exec failed: ", 0), 0u) << missing.error();
}

}  // namespace
