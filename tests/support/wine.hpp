#pragma once
// Whether the tests run under Wine, for the few behaviours Wine does not reproduce.

namespace testsupport {

// True inside a Windows program that Wine runs; false on a real Windows and elsewhere.
bool under_wine();

// Why a connection reset cannot be checked under Wine.
inline constexpr const char* kWineResetsLookClosed =
    "Wine does not always report a reset connection as reset: when its server sees the reset "
    "first, the peer's next read finds an orderly end";

// Why a lookup of the session's Claude process from the test program itself cannot be checked
// under Wine: the program's parent is a Linux process, which Windows' process table does not
// show, so no process stands above it (its children do see it above themselves).
inline constexpr const char* kNoWindowsParentUnderWine =
    "under Wine the test program has no Windows parent process to stand for Claude's";

}  // namespace testsupport
