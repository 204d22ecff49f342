/*
 * Helpers for the poll command: naming and finding an agent's drop files in a project's .claude
 * folder, working out when one loop round must end given the next alarm, building the command line
 * that hands the poll over to a newer build, and writing one message as an event line to standard
 * output. The functions keep no state of their own; each reads only its arguments, the clock, the
 * environment or the file system.
 */
#include "cmd/poll.hpp"

#include <cstdio>
#include <limits>
#include <system_error>

#include "base/path_text.hpp"
#include "base/time.hpp"
#include "messaging/event.hpp"
#include "platform/env.hpp"
#include "platform/env_names.hpp"
#include "platform/stop_signals.hpp"

namespace cmd::poll {

std::vector<std::pair<std::string, std::string>> drop_file_names(std::string_view agent_id) {
    std::vector<std::pair<std::string, std::string>> names;
    for (const char* kind : {"commune", "signoff"})
        names.emplace_back(kind, std::string(agent_id) + "-" + kind + ".md");
    return names;
}

std::vector<std::pair<std::string, std::string>> scan_drop_files(const std::filesystem::path& base,
                                                                 std::string_view agent_id) {
    namespace fs = std::filesystem;
    std::vector<std::pair<std::string, std::string>> found;
    const fs::path folder = base / ".claude";
    for (const auto& [kind, name] : drop_file_names(agent_id)) {
        const fs::path candidate = folder / base::path_text::from_utf8(name);
        std::error_code ec;
        // An error while checking counts as absent, so a folder that cannot be read yields no
        // entry instead of a failure.
        if (!fs::exists(candidate, ec)) continue;
        fs::path resolved = fs::canonical(candidate, ec);
        // If canonicalising fails, for example because the file vanished after the check, the path
        // is reported unresolved.
        if (ec) resolved = candidate;
        found.emplace_back(kind, base::path_text::to_forward_slash(resolved));
    }
    return found;
}

std::chrono::steady_clock::time_point compute_loop_deadline(
    std::uint64_t base_ms, std::optional<std::int64_t> next_epoch) {
    using namespace std::chrono;
    const auto now = steady_clock::now();
    // Anything beyond a century is "far in the future"; saturate instead of overflowing.
    constexpr std::uint64_t kFarMs = 100ull * 365 * 24 * 3600 * 1000;
    const auto base = now + milliseconds(static_cast<std::int64_t>(std::min(base_ms, kFarMs)));
    if (!next_epoch) return base;
    const std::int64_t unix_now = base::time::now_epoch_secs();
    std::int64_t secs = 0;
    // For extreme epochs the subtraction may overflow: a past alarm then clamps to 0 seconds, and
    // a future one to the maximum, which the century check below turns back into base.
    if (__builtin_sub_overflow(*next_epoch, unix_now, &secs))
        secs = *next_epoch < unix_now ? 0 : std::numeric_limits<std::int64_t>::max();
    // An alarm already due gives 0 seconds, so the deadline is now; with base_ms 500 and an alarm
    // 2 s away, min keeps now + 500 ms.
    if (secs < 0) secs = 0;
    if (static_cast<std::uint64_t>(secs) >= kFarMs / 1000) return base;
    const auto alarm = now + seconds(secs);
    return std::min(base, alarm);
}

bool is_handoff_child() { return platform::env::present(platform::env_name::ZIB_HANDOFF_CHILD); }

std::vector<std::string> handoff_argv(std::string_view id, bool live, bool psyche) {
    // Example: id "a" with live and psyche both true gives poll --psyche -- a listen.
    std::vector<std::string> argv{"poll"};
    if (psyche)
        argv.emplace_back("--psyche");
    else if (live)
        argv.emplace_back("--live");
    argv.insert(argv.end(), {"--", std::string(id), "listen"});
    return argv;
}

platform::line_output::Outcome write_event(std::string_view from, std::string_view body,
                                           const platform::line_output::Wait& wait) {
    return platform::line_output::write_line(messaging::event::event_line(from, body) + "\n", wait,
                                             platform::stop_signals::requested);
}

bool emit_event(std::string_view from, std::string_view body) {
    // Only a whole written line counts; a torn write or any other outcome returns false.
    return write_event(from, body, platform::line_output::sleep_until) ==
           platform::line_output::Outcome::Written;
}

}  // namespace cmd::poll
