#pragma once
// The idle hook: when a live Self shows its idle prompt, mark its psyche's folder so that the
// wrapper's echo-commune cadence can start counting. Prints nothing.
#include <string_view>

namespace hooks::idle {

// Writes the empty <zibery>/<self_id>-psyche/.more-done, only while the Self's perch is live
// with a session id and the psyche is online, and never inside an echo-commune run. Silent:
// every unmet condition and every failure just returns.
void write_more_done_sentinel(std::string_view self_id);

// `hook-idle`: reads the notification payload from standard input, finds the session's perch
// and calls the core. Always returns 0; an internal error is one "[zib] " line on standard error.
int run();

}  // namespace hooks::idle
