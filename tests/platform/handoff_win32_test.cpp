// The Windows side of the hand-off: the installed zib.exe, and the child that shares the
// caller's standard handles.
#include <gtest/gtest.h>

#include "platform/env_names.hpp"
#include "platform/handoff.hpp"
#include "state/installed_build.hpp"
#include "support/test_support.hpp"
#include "support/win_child.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::win::kChild;
using testsupport::win::utf8;

// The text as a JSON string: a Windows path holds backslashes.
std::string json_text(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        // Each backslash or quote gets a backslash before it, so C:\x becomes "C:\\x" inside the
        // quotes.
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

// The manifest names the temporary install directory, and CLAUDE_CONFIG_DIR points the lookup at
// that manifest.
TEST(WinHandoff, InstalledZibExeThatIsNotTheRunningOne) {
    TempDir config, install;
    testsupport::write_file(
        config.path() / "plugins" / "installed_plugins.json",
        R"({"plugins":{"kvr@zunder":[{"installPath":)" + json_text(utf8(install.path())) + "}]}}");
    ScopedEnv cfg("CLAUDE_CONFIG_DIR", utf8(config.path()));
    // Only bin\zib.exe counts.
    testsupport::win::copy_child(install.path() / "bin", "zib");
    // The file named plain "zib" is not taken, so nothing is available yet.
    EXPECT_EQ(state::installed_build::handoff_available(), std::nullopt);
    const auto exe = testsupport::win::copy_child(install.path() / "bin", "zib.exe");
    // Once bin\zib.exe exists, its exact copied path is what comes back.
    EXPECT_EQ(state::installed_build::handoff_available(), exe);

    // The running build is no newer one, however its path is written.
    EXPECT_EQ(
        state::installed_build::handoff_target(config.path(), exe.parent_path() / "." / "zib.exe"),
        std::nullopt);
}

TEST(WinHandoff, ConfigurationUnderTheUserProfile) {
    TempDir profile, install;
    testsupport::write_file(
        profile.path() / ".claude" / "plugins" / "installed_plugins.json",
        R"({"plugins":{"kvr@zunder":[{"installPath":)" + json_text(utf8(install.path())) + "}]}}");
    const auto exe = testsupport::win::copy_child(install.path() / "bin", "zib.exe");
    // The variable is set to an empty value rather than removed, and the lookup still falls
    // through to USERPROFILE\.claude.
    ScopedEnv cfg("CLAUDE_CONFIG_DIR", "");
    ScopedEnv home("USERPROFILE", utf8(profile.path()));
    EXPECT_EQ(state::installed_build::handoff_available(), exe);
}

// Points one standard handle of this process at a file for its lifetime.
class RedirectStd {
  public:
    // The current handle is saved first. The file is created or truncated for writing, or must
    // already exist for reading, and is shared for both so the child can use it too.
    RedirectStd(DWORD which, const fs::path& path, bool write) : which_(which) {
        saved_ = ::GetStdHandle(which);
        file_ = ::CreateFileW(
            path.c_str(), write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
            nullptr, write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ::SetStdHandle(which, file_);
    }
    // The saved handle is restored before the file is closed, so the standard slot never holds a
    // closed handle.
    ~RedirectStd() {
        ::SetStdHandle(which_, saved_);
        ::CloseHandle(file_);
    }

  private:
    DWORD which_;
    HANDLE saved_;
    HANDLE file_;
};

// The child inherits the redirected handles: it reads "from stdin" from the file and writes its
// report into "out".
TEST(WinHandoff, ChildSharesStandardHandlesAndGetsAddedVariables) {
    TempDir dir;
    testsupport::write_file(dir.path() / "in", "from stdin");
    ScopedEnv keep("ZIB_KEEP", "kept");
    // Windows environment names ignore case, and the output holds only ZIB_HANDOFF_CHILD=1, so the
    // added value replaced this one.
    ScopedEnv old("zib_handoff_child", "old");
    std::expected<int, std::string> code;
    std::uint32_t started = 0;
    {
        RedirectStd in(STD_INPUT_HANDLE, dir.path() / "in", false);
        RedirectStd out(STD_OUTPUT_HANDLE, dir.path() / "out", true);
        // The redirects live only in this block, so the standard handles are restored and "out" is
        // closed before it is read.
        code = platform::handoff::spawn_and_wait_inherit_stdio(
            kChild,
            {"stdin", "envlike:ZIB_HANDOFF_CHILD", "env:ZIB_KEEP", "env:ZIB_NEW", "pid", "exit:3"},
            {{platform::env_name::ZIB_HANDOFF_CHILD, "1"}, {"ZIB_NEW", "n"}},
            [&](std::uint32_t pid) { started = pid; });
    }
    // The value is the child's own exit code, 3 here. An error string means no child ran.
    ASSERT_TRUE(code.has_value()) << code.error();
    EXPECT_EQ(*code, 3);
    // The lower-case variable was replaced, not kept beside the new one.
    EXPECT_EQ(
        testsupport::read_file(dir.path() / "out"),
        "stdin:from stdin\nZIB_HANDOFF_CHILD=1\nkept\nn\npid=" + std::to_string(started) + "\n");

    // A program that does not exist gives an error instead of an exit code. The pid callback is
    // left out.
    const auto missing =
        platform::handoff::spawn_and_wait_inherit_stdio("C:\\no\\such\\zib.exe", {}, {});
    EXPECT_FALSE(missing.has_value());
}

}  // namespace
