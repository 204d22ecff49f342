#pragma once
// Whether the tests run under Wine, for the few behaviours Wine does not reproduce.

namespace testsupport {

// True inside a Windows program that Wine runs; false on a real Windows and elsewhere.
bool under_wine();

// Why a connection reset cannot be checked under Wine.
inline constexpr const char* kWineResetsLookClosed =
    "Wine does not always report a reset connection as reset: when its server sees the reset "
    "first, the peer's next read finds an orderly end";

}  // namespace testsupport
