#pragma once
// Every run of the host's `claude` (or `ccs`) for the psyche: the command lines, the
// environment, the time limit, reading the answer, and the markers in it.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "live/session.hpp"
#include "platform/spawn.hpp"

namespace live::wrapper::claude {

// The psyche's environment: `base` without ZIB_SESSION_ID and CLAUDE_ENV_FILE (the Self's
// hooks would find and drain the Self's perch) and with ZIB_UNDER_WRAPPER=1.
platform::spawn::EnvPairs psyche_env(platform::spawn::EnvPairs base);

// Every psyche run runs as the agent live::session::PSYCHE_AGENT_NAME.
using live::session::PSYCHE_AGENT_NAME;

// A fresh agent-mode session with the id the wrapper chose, named `session_name`.
std::vector<std::string> fresh_session_args(std::string_view session_uuid,
                                            std::string_view session_name);
// One turn of the session `session_uuid`, run as the same agent.
std::vector<std::string> resume_args(std::string_view session_uuid);

// The answer in a run's standard output: the `result` text of its JSON document (nothing when
// the document says is_error); output that is not a JSON object is taken as plain text. Empty
// means no answer.
std::optional<std::string> answer_from_output(std::string_view out);

struct RunResult {
    int exit_code = -1;                 // -1 when the run did not end on its own
    std::optional<std::string> answer;  // nothing: no answer (always, for a run that failed)
    bool timed_out = false;
    bool stopped = false;  // given up on this process's stop request
    std::optional<std::string> spawn_error;
    bool output_cut = false;  // its output passed the capture limit: no answer is taken from it
    bool ran_ok() const { return !spawn_error && !timed_out && !stopped && exit_code == 0; }
};

// Runs `program` with `args`, `input` on its standard input, in the psyche's environment and
// under the time limit. A stop request to this process ends the run and all it started.
RunResult run(const std::string& program, const std::vector<std::string>& args,
              std::string_view input);

struct Marker {
    std::string type;  // "REPLY", "NOTIFY", or the unknown word as written
    std::string content;
    bool operator==(const Marker&) const = default;
};

// Every <zib:WORD>…</zib:WORD> in the answer, in order of appearance; tag names match
// without regard to case, contents are kept as written. An opening tag without its closing
// tag is no marker.
std::vector<Marker> parse_markers(std::string_view answer);

}  // namespace live::wrapper::claude
