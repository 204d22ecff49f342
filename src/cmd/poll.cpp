#include "cmd/poll.hpp"

#include <cstdio>
#include <limits>
#include <system_error>

#include "platform/env.hpp"
#include "platform/handoff.hpp"
#include "messaging/frame.hpp"
#include "state/zibery.hpp"

namespace cmd::poll {
namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    std::size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
}

}  // namespace

std::string event_attr_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string event_attr_unescape(std::string_view text) {
    std::string value(text);
    // "&amp;" last, so that an escaped "&lt;" ("&amp;lt;") comes back as "&lt;", not "<".
    replace_all(value, "&lt;", "<");
    replace_all(value, "&gt;", ">");
    replace_all(value, "&quot;", "\"");
    replace_all(value, "&amp;", "&");
    return value;
}

std::string event_body_escape(std::string_view text) {
    std::string out = event_attr_escape(text);
    replace_all(out, "\n", "<br>");
    return out;
}

bool body_is_typed_event_envelope(std::string_view body) {
    return body.starts_with("<EVENT ") && body.ends_with("</EVENT>");
}

bool body_skips_event_wrap(std::string_view body) { return body.starts_with("PULSE_TRIGGER"); }

std::string compose_msg_event(std::string_view from, std::string_view body) {
    return "<EVENT type=\"msg\" from=\"" + event_attr_escape(from) + "\">" +
           event_body_escape(body) + "</EVENT>";
}

std::optional<std::string> parse_event_from_attr(std::string_view message) {
    const auto tag = message.find("<EVENT ");
    if (tag == std::string_view::npos) return std::nullopt;
    constexpr std::string_view key = "from=\"";
    const auto at = message.find(key, tag);
    if (at == std::string_view::npos) return std::nullopt;
    const auto start = at + key.size();
    const auto end = message.find('"', start);
    if (end == std::string_view::npos || end == start) return std::nullopt;
    return event_attr_unescape(message.substr(start, end - start));
}

std::string compose_file_drop_event(std::string_view kind, std::string_view path,
                                    std::string_view from) {
    return "<EVENT type=\"file_drop\" kind=\"" + event_attr_escape(kind) + "\" path=\"" +
           event_attr_escape(path) + "\" from=\"" + event_attr_escape(from) + "\"></EVENT>";
}

std::vector<std::pair<std::string, std::string>> scan_drop_files(const std::filesystem::path& base,
                                                                 std::string_view agent_id) {
    namespace fs = std::filesystem;
    std::vector<std::pair<std::string, std::string>> found;
    const fs::path folder = base / ".claude";
    for (const char* kind : {"commune", "signoff"}) {
        const fs::path candidate = folder / (std::string(agent_id) + "-" + kind + ".md");
        std::error_code ec;
        if (!fs::exists(candidate, ec)) continue;
        fs::path resolved = fs::canonical(candidate, ec);
        if (ec) resolved = candidate;
        found.emplace_back(kind, state::zibery::to_forward_slash(resolved));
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
    const std::int64_t unix_now = state::zibery::now_epoch_secs();
    std::int64_t secs = 0;
    if (__builtin_sub_overflow(*next_epoch, unix_now, &secs))
        secs = *next_epoch < unix_now ? 0 : std::numeric_limits<std::int64_t>::max();
    if (secs < 0) secs = 0;
    if (static_cast<std::uint64_t>(secs) >= kFarMs / 1000) return base;
    const auto alarm = now + seconds(secs);
    return std::min(base, alarm);
}

bool is_handoff_child() { return platform::env::present(platform::handoff::HANDOFF_CHILD_ENV); }

std::vector<std::string> handoff_argv(std::string_view id, bool live, bool psyche) {
    std::vector<std::string> argv{"poll"};
    if (psyche)
        argv.emplace_back("--psyche");
    else if (live)
        argv.emplace_back("--live");
    argv.insert(argv.end(), {"--", std::string(id), "listen"});
    return argv;
}

bool body_passes_raw(std::string_view body) {
    if (body.find_first_of("\n\r") != std::string_view::npos) return false;
    return body_skips_event_wrap(body) || body_is_typed_event_envelope(body);
}

std::string event_line(std::string_view from, std::string_view body) {
    if (body_passes_raw(body)) return std::string(body);
    return compose_msg_event(from, body);
}

std::string event_line_for(std::string_view text, bool from_wire) {
    const auto [from, body] = from_wire ? messaging::frame::split_wire_text(text)
                                        : messaging::frame::split_spooled_text(text);
    return event_line(from, body);
}

bool emit_event(std::string_view from, std::string_view body) {
    const std::string line = event_line(from, body) + "\n";
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size()) {
        std::clearerr(stdout);
        return false;
    }
    if (std::fflush(stdout) != 0) {
        std::clearerr(stdout);
        return false;
    }
    return true;
}

bool emit_event_line(std::string_view text, bool from_wire) {
    const auto [from, body] = from_wire ? messaging::frame::split_wire_text(text)
                                        : messaging::frame::split_spooled_text(text);
    return emit_event(from, body);
}

}  // namespace cmd::poll
