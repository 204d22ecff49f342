// The pure pieces of the inner poll: its arguments, its environment and the passive context.
#include "live/wrapper/inner_poll.hpp"

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "platform/handoff.hpp"
#include "platform/spawn.hpp"

namespace live::wrapper {

namespace inner_poll {

std::vector<std::string> inner_poll_args(std::string_view psyche_id, std::uint64_t period) {
    return {"poll",   "--psyche", "--pulse-interval",     std::to_string(period),
            "--once", "--",       std::string(psyche_id), "listen"};
}

std::string render_passive_context(std::string_view alarm_json, std::int64_t now,
                                   const std::filesystem::path& alarm_path) {
    const auto doc = base::json::parse(alarm_json);
    if (!doc || !doc->is_array()) return "";
    std::string lines;
    for (const auto& entry : *doc) {
        const auto* epoch = base::json::member(entry, "epoch");
        const auto* message = base::json::member(entry, "message");
        if (!epoch || !message || !message->is_string()) continue;
        std::int64_t at = 0;
        if (epoch->is_number_unsigned()) {
            const auto u = epoch->get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(INT64_MAX)) continue;
            at = static_cast<std::int64_t>(u);
        } else if (epoch->is_number_integer()) {
            at = epoch->get<std::int64_t>();
        } else {
            continue;
        }
        if (at <= now) continue;
        lines += fmt::format("  epoch {}: {}\n", at,
                             base::utf8::debug_quoted(message->get<std::string>()));
    }
    if (lines.empty()) return "";
    return "\n[PASSIVE_CONTEXT kind=\"OUTSTANDING_PULSES\"]\n" + lines +
           "File path: " + alarm_path.string() + "\n[/PASSIVE_CONTEXT]\n";
}

}  // namespace inner_poll

}  // namespace live::wrapper
