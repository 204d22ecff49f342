// The pure pieces of the inner poll: its arguments, its environment and the passive context.
#include "live/wrapper/inner_poll.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "state/alarm_file.hpp"

namespace live::wrapper {

namespace inner_poll {

std::vector<std::string> inner_poll_args(std::string_view psyche_id, std::uint64_t period) {
    // The "--" keeps a psyche id that begins with "-" from being read as an option.
    return {"poll",   "--psyche", "--pulse-interval",     std::to_string(period),
            "--once", "--",       std::string(psyche_id), "listen"};
}

std::string render_passive_context(std::string_view alarm_json, std::int64_t now,
                                   const std::filesystem::path& alarm_path) {
    const auto entries = state::alarm_file::parse_alarms(alarm_json);
    // Unparseable alarm text adds no context rather than failing.
    if (!entries) return "";
    std::string lines;
    for (const auto& entry : *entries) {
        // Alarms at or before `now` have already fired: with now 1000, epoch 1000 is dropped and
        // 1001 is kept.
        if (entry.epoch <= now) continue;
        lines +=
            fmt::format("  epoch {}: {}\n", entry.epoch, base::utf8::debug_quoted(entry.message));
    }
    // With no future alarms, no block header is emitted at all.
    if (lines.empty()) return "";
    return "\n[PASSIVE_CONTEXT kind=\"OUTSTANDING_PULSES\"]\n" + lines +
           "File path: " + alarm_path.string() + "\n[/PASSIVE_CONTEXT]\n";
}

}  // namespace inner_poll

}  // namespace live::wrapper
