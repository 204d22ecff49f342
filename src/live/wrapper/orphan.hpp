#pragma once
// Orphan detection: a Self whose Claude Code session ended without signing off. The wrapper
// then runs one last summariser for the psyche, sends the psyche the sign-off envelope and,
// when the Self is still gone after a grace period, ends as a sign-off would.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace live::wrapper::orphan {

// The summariser ran and ended; only sizes are kept, never what it wrote.
struct Captured {
    std::int32_t exit_code = 0;  // -1 when the child left none (ended by a signal)
    std::uint64_t stdout_bytes = 0;
    std::uint64_t stderr_bytes = 0;
    bool operator==(const Captured&) const = default;
};

// The summariser could not be started.
struct SpawnFailed {
    std::string error;
    bool operator==(const SpawnFailed&) const = default;
};

using DispatchOutcome = std::variant<Captured, SpawnFailed>;

// The summariser's command line on this road, as it is run: "_echo-commune", "--force", an end
// of options "--" (so no value can pass for a flag), then the three values unchanged. Never
// --forward-to-self: the Self is gone.
using OrphanFireArgs = std::array<std::string, 6>;

// The Self counts as gone when its ready file is missing, or when the process its record names
// (the Claude process first, else the listener) is dead. A record naming neither, or one that
// cannot be read, counts as alive: a damaged record never signs an agent off.
bool self_alive(std::string_view self_id);

// The single place that turns the re-check after the grace period into check_orphan's result.
bool classify_orphan_return(bool still_gone);

OrphanFireArgs build_orphan_fire_args(std::string_view uuid, std::string_view self_id,
                                      std::string_view psyche_id);

// The non-empty session_id of the Self's perch record; nothing when the record cannot be read
// or parsed. The caller checks its shape before using it.
std::optional<std::string> read_self_session_uuid_from_info(std::string_view self_id);

// Runs `exe` with `args` and waits for it, without a time limit: the summariser limits its own
// host run. The child inherits the environment and nothing else, reads the null device and
// runs outside the wrapper's session, so the host's clean-up of idle processes cannot cut it.
DispatchOutcome dispatch_orphan_fire(const std::filesystem::path& exe, const OrphanFireArgs& args);

}  // namespace live::wrapper::orphan
