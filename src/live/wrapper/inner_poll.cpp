// The inner poll, the pulse period, the passive context and the wrapper log.
#include "live/wrapper/inner_poll.hpp"

#include <fmt/format.h>

#include <cctype>
#include <ctime>
#include <fstream>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "live/wrapper/wrapper.hpp"
#include "platform/env.hpp"
#include "platform/env_names.hpp"
#include "platform/file_io.hpp"
#include "platform/handoff.hpp"
#include "platform/local_time.hpp"
#include "platform/spawn.hpp"
#include "platform/this_process.hpp"
#include "state/zibery.hpp"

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

std::string format_log_line(std::string_view hms, std::string_view text) {
    return fmt::format("[{}] {}\n", hms, text);
}

}  // namespace inner_poll

std::uint64_t WrapperState::select_pulse_period() {
    if (next_pulse_override) {
        const auto period_once = *next_pulse_override;
        next_pulse_override.reset();
        return period_once;
    }
    return period;
}

std::optional<std::pair<int, std::string>> WrapperState::poll_psyche() {
    const auto args = inner_poll::inner_poll_args(psyche_id, select_pulse_period());
    const auto env = platform::env::edited(platform::env::snapshot(), {},
                                           {{platform::env_name::ZIB_UNDER_WRAPPER, "1"}});
    auto out = platform::spawn::spawn_capture_no_inherit(exe.string(), args, env);
    if (!out) {
        log(fmt::format("poll spawn FAILED: {}", out.error()));
        return std::nullopt;
    }
    const std::string err = base::utf8::lossy(out->std_err);
    std::string_view trimmed = err;
    while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front())))
        trimmed.remove_prefix(1);
    while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back())))
        trimmed.remove_suffix(1);
    log(fmt::format("poll exited code={} stderr={}", out->exit_code, trimmed));
    return std::pair{out->exit_code, base::utf8::lossy(out->std_out)};
}

std::string WrapperState::compose_passive_context() const {
    // No pulses folder: no alarms to speak of.
    return base::contain_stop([&]() -> std::string {
               const auto path = state::zibery::pulse_dir() / (self_id + ".json");
               const auto text = platform::file_io::read_file(path);
               if (!text || !base::utf8::valid(*text)) return "";
               return inner_poll::render_passive_context(*text, base::time::now_epoch_secs(), path);
           })
        .value_or("");
}

void WrapperState::log(std::string_view text) const {
    char hms[16] = "00:00:00";
    if (const auto local = platform::local_time::local(base::time::now_epoch_secs()))
        std::strftime(hms, sizeof hms, "%H:%M:%S", &local->fields);
    std::ofstream out(log_path, std::ios::app | std::ios::binary);
    if (!out) return;
    out << inner_poll::format_log_line(hms, text);
}

}  // namespace live::wrapper
