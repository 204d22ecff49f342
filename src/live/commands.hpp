#pragma once
// The live commands that manage agents as a whole: stop, list, reboot, the psyche listing and
// clean-up, and the pulse wait. Each handler prints its answer and returns the exit status.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace live::commands {

// Every agent known here, sorted: Self perches of state live, psyche perches (as their Self
// id) and wrapper pid files. Ids that fail the agent-id rule are skipped. The reason when the
// zibery folder cannot be listed.
std::expected<std::vector<std::string>, std::string> known_agents();

// True when `id` is a valid live agent id naming an agent known here (its Self's perch is a
// live one, or it has a psyche perch or a wrapper pid file); otherwise says why on standard
// error ("No live agent named 'ghost'.").
bool live_agent_named_or_report(const std::string& id);

// Takes the agent down: the psyche's perch offline, its wrapper and everything below it ended
// (each recorded process only when it is still this program's), the Self's perch offline.
struct StopOutcome {
    bool wrapper_ended = false;
    // Why a perch of the agent may still read as online (its marker could not be removed).
    std::optional<std::string> left_online;
    // Why nothing was done: another command held the agent's launch lock past its time.
    std::optional<std::string> not_stopped;
};
StopOutcome stop_agent(std::string_view self_id);

// `live stop ID` / `live stop --all`.
int run_stop(const std::optional<std::string>& id, bool all);
// `live list [--all|--offline] [--here]`.
int run_list(bool all, bool offline, bool here);
// `live pulse-wait SECONDS`: prints a PULSE_TRIGGER line once the time has passed.
int run_pulse_wait(std::uint64_t seconds);
// `live list-psyches`.
int run_list_psyches();
// `live clear-psyche [ID]`: the leftovers of a psyche that no longer runs.
int run_clear_psyche(const std::optional<std::string>& self_id);
// `reboot [ID]`: stop, then revive.
int run_reboot(const std::optional<std::string>& id);

}  // namespace live::commands
