#pragma once
// The switch for optional diagnostic lines on standard error.

namespace platform::trace {

// True when KVR_TRACE is set, valid UTF-8, not empty and not exactly "0" ("00", " 0", "false"
// all switch it on). Read anew on every call.
bool enabled();

}  // namespace platform::trace
