#include "live/wrapper/claude.hpp"

#include <optional>
#include <unordered_map>

#include "base/ascii.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "live/wrapper/host_limits.hpp"
#include "platform/env.hpp"
#include "platform/env_names.hpp"
#include "platform/spawn.hpp"
#include "platform/stop_signals.hpp"

namespace live::wrapper::claude {

namespace {

bool is_word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

// A short agent prompt: the standing instructions themselves arrive as the first message.
constexpr char kAgentsJson[] =
    R"({"zib-psyche":{"description":"Background psyche of a live zib agent","prompt":"You are the psyche of a live zib agent. Your standing instructions arrive as the first message of this session; follow them."}})";

}  // namespace

platform::spawn::EnvPairs psyche_env(platform::spawn::EnvPairs base) {
    return platform::env::edited(
        std::move(base), {platform::env_name::ZIB_SESSION_ID, platform::env_name::CLAUDE_ENV_FILE},
        {{platform::env_name::ZIB_UNDER_WRAPPER, "1"}});
}

std::vector<std::string> fresh_session_args(std::string_view session_uuid,
                                            std::string_view session_name) {
    return {"-p",        "--session-id", std::string(session_uuid), "--output-format",
            "json",      "--name",       std::string(session_name), "--agents",
            kAgentsJson, "--agent",      PSYCHE_AGENT_NAME};
}

std::vector<std::string> resume_args(std::string_view session_uuid) {
    // The agent again on every turn: a resumed run that does not name it carries no agent_type
    // in its hook payloads, and the hooks would take it for the Self's own session.
    return {
        "-p",        "--resume", std::string(session_uuid), "--output-format", "json", "--agents",
        kAgentsJson, "--agent",  PSYCHE_AGENT_NAME};
}

std::optional<std::string> answer_from_output(std::string_view out) {
    const std::string text = base::utf8::lossy(out);
    const auto doc = base::json::parse(text);
    if (doc && doc->is_object()) {
        if (const auto* err = base::json::member(*doc, "is_error");
            err && err->is_boolean() && err->get<bool>())
            return std::nullopt;
        auto answer = base::json::text_member(*doc, "result");
        if (!answer || base::utf8::trim_ascii(*answer).empty()) return std::nullopt;
        return answer;
    }
    if (base::utf8::trim_ascii(text).empty()) return std::nullopt;
    return std::string(base::utf8::trim_ascii(text));
}

RunResult run(const std::string& program, const std::vector<std::string>& args,
              std::string_view input) {
    RunResult result;
    auto out = platform::spawn::spawn_capture_limited(
        program, args, psyche_env(platform::env::snapshot()),
        {.std_in = std::string(input),
         .time_limit = std::chrono::duration_cast<std::chrono::milliseconds>(
             live::wrapper::host_limits::claude_time_limit()),
         .stop = platform::stop_signals::waitable()});
    if (!out) {
        result.spawn_error = out.error();
        return result;
    }
    result.timed_out = out->timed_out;
    result.stopped = out->stopped;
    result.exit_code = out->output.exit_code;
    result.output_cut = out->output.cut;
    // Only a run that succeeded answers: what a failed one printed is no reply to deliver, and
    // the first part of an answer is not the answer.
    if (!out->timed_out && !out->stopped && out->output.exit_code == 0 && !out->output.cut)
        result.answer = answer_from_output(out->output.std_out);
    return result;
}

std::vector<Marker> parse_markers(std::string_view answer) {
    // One pass over the text finds every closing tag; the openings are then matched against
    // them with one cursor per tag name. Each opening looks at the closings once, so an answer
    // full of openings that never close costs no more than one that is all prose.
    const std::string low = base::ascii::lower(answer);
    // The end of the tag name that starts at `begin`; nothing unless "<name>" is complete.
    const auto name_end = [&](std::size_t begin) -> std::optional<std::size_t> {
        std::size_t end = begin;
        while (end < low.size() && is_word_char(low[end])) ++end;
        if (end == begin || end >= low.size() || low[end] != '>') return std::nullopt;
        return end;
    };
    struct Closings {
        std::vector<std::size_t> at;
        std::size_t next = 0;
    };
    std::unordered_map<std::string_view, Closings> closings;
    constexpr std::string_view kClose = "</zib:";
    for (std::size_t at = low.find(kClose); at != std::string::npos;
         at = low.find(kClose, at + 1)) {
        if (const auto end = name_end(at + kClose.size()))
            closings[std::string_view(low).substr(at + kClose.size(), *end - at - kClose.size())]
                .at.push_back(at);
    }

    std::vector<Marker> markers;
    constexpr std::string_view kOpen = "<zib:";
    std::size_t at = 0;
    while ((at = low.find(kOpen, at)) != std::string::npos) {
        const auto end = name_end(at + kOpen.size());
        if (!end) {
            at += kOpen.size();
            continue;
        }
        const std::string_view name =
            std::string_view(low).substr(at + kOpen.size(), *end - at - kOpen.size());
        const std::size_t content_begin = *end + 1;
        const auto found = closings.find(name);
        if (found == closings.end()) {
            at = content_begin;
            continue;
        }
        auto& [positions, next] = found->second;
        while (next < positions.size() && positions[next] < content_begin) ++next;
        if (next == positions.size()) {
            at = content_begin;
            continue;
        }
        const std::size_t close_at = positions[next];
        std::string type;
        if (name == "reply")
            type = "REPLY";
        else if (name == "notify")
            type = "NOTIFY";
        else
            type = std::string(answer.substr(at + kOpen.size(), name.size()));
        markers.push_back(
            {std::move(type), std::string(answer.substr(content_begin, close_at - content_begin))});
        at = close_at + kClose.size() + name.size() + 1;
    }
    return markers;
}

}  // namespace live::wrapper::claude
