#pragma once
// The exit statuses that mean more than success (0) and failure (1).
namespace base::exit_status {

// A command line the grammar refuses, as sysexits' EX_USAGE.
inline constexpr int kUsageError = 64;

// A fault of the program itself (an exception no code was meant to throw), as sysexits'
// EX_SOFTWARE.
inline constexpr int kSoftware = 70;

// A poll run by the psyche wrapper leaves a pending hand-off to a newer build to the wrapper.
// No other failure of a poll uses it.
inline constexpr int kHandoffDeferred = 2;

}  // namespace base::exit_status
