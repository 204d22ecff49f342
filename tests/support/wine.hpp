#pragma once
// Whether the tests run under Wine, for the few behaviours Wine does not reproduce.

namespace testsupport {

// True inside a Windows program that Wine runs; false on a real Windows and elsewhere.
bool under_wine();

// Why a connection reset cannot be checked under Wine.
inline constexpr const char* kWineResetsLookClosed =
    "Wine does not always report a reset connection as reset: when its server sees the reset "
    "first, the peer's next read finds an orderly end";

// Under Wine the test program's parent is a Linux process, which Windows' process table does not
// show, so no process stands above it for Claude Code's. There, runs the current test again as
// the child of claude_host (its children do see it above them) and records a failure of that
// run; true then, and the caller returns. False where the test should go on by itself: elsewhere,
// and in that child.
bool ran_under_claude_host();

}  // namespace testsupport
