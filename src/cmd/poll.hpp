#pragma once
// The poll: how a perch receives. It owns the perch's loopback listener, drains its spool,
// fires its alarms and turns every delivery into one line on standard output.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/line_output.hpp"
#include "state/perch_record.hpp"

namespace cmd::poll {

// The names of the drop files of `agent_id` in a project's .claude folder, the commune file's
// first: "<id>-commune.md", "<id>-signoff.md".
std::vector<std::pair<std::string, std::string>> drop_file_names(std::string_view agent_id);

// The drop files of `agent_id` in <base>/.claude: ("commune", path) then ("signoff", path),
// paths canonical with forward slashes. Creates nothing.
std::vector<std::pair<std::string, std::string>> scan_drop_files(const std::filesystem::path& base,
                                                                 std::string_view agent_id);

// now + base_ms, or earlier when the next alarm falls due sooner. Saturates far in the future.
std::chrono::steady_clock::time_point compute_loop_deadline(std::uint64_t base_ms,
                                                            std::optional<std::int64_t> next_epoch);

// True when ZIB_HANDOFF_CHILD is present, whatever its value.
bool is_handoff_child();

// The poll's own command line for a newer build: "poll", then "--psyche" (psyche wins) or
// "--live", then "--" and the id and "listen", so that an id starting with "-" stays an id.
std::vector<std::string> handoff_argv(std::string_view id, bool live, bool psyche);

// Writes the event line (messaging::event::event_line) of one message and a LF to standard
// output (platform::line_output::write_line, a stop request honoured), `wait` running while
// standard output cannot take it.
platform::line_output::Outcome write_event(std::string_view from, std::string_view body,
                                           const platform::line_output::Wait& wait);
// The same, only sleeping meanwhile. False when the line is not out whole (the caller must not
// lose the message).
bool emit_event(std::string_view from, std::string_view body);

struct PollOptions {
    std::string id;
    std::string mode = "listen";
    bool setup = false;
    bool live = false;
    bool psyche = false;
    std::uint64_t timeout_ms = 500;
    std::optional<std::string> session_id{};
    std::optional<std::uint64_t> pulse_interval{};
    bool once = false;
};

// The `poll` command. Returns the exit status (base::exit_status::kHandoffDeferred when a
// pending hand-off is left to the psyche wrapper that runs this poll).
int run_poll(const PollOptions& options);

// The `setup` command: writes the perch record and ready file. Returns the exit status.
int run_setup(const std::string& id, const std::string& mode);

}  // namespace cmd::poll
