#pragma once
// The spine: a supervisor perch that revives the psyches its touch loop finds dead. The touch
// loop looks at every psyche that should be online; one whose poll is gone while no wrapper of
// ours runs is reported to the spine as "PSYCHE_DEAD: <psyche id>".
#include <optional>
#include <string>
#include <string_view>

namespace live::boot_spine {

// The psyche id of a "PSYCHE_DEAD: " report in `text` (bare or inside a message envelope):
// what follows the marker up to "<" or a line end, trimmed, when it is a non-empty run of
// ASCII letters, digits, "-" and "_". Nothing otherwise.
std::optional<std::string_view> extract_psyche_dead_id(std::string_view text);

// The touch perch of a spine: "<spine_id>-touch".
std::string touch_id_for(std::string_view spine_id);

// `live boot-spine ID`: starts the spine `ID` (with touch perch ID-touch) detached, unless it
// runs already. Returns the exit status.
int run_boot_spine(const std::string& id);

// `_spine-wrapper SPINE TOUCH`: the supervisor loop. Keeps the touch loop running, revives a
// reported psyche whose Self is online (at most once a minute per agent) and tells the Self.
// Ends when the spine's ready file goes or a stop signal arrives, taking the touch loop down.
int run_spine_wrapper(const std::string& spine_id, const std::string& touch_id);

// `_touch-wrapper SPINE TOUCH`: the health check, at once and then every 30 seconds. Ends when
// its ready file goes, the spine is offline or a stop signal arrives.
int run_touch_wrapper(const std::string& spine_id, const std::string& touch_id);

}  // namespace live::boot_spine
