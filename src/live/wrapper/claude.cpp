#include "live/wrapper/claude.hpp"

#include <charconv>

#include "base/ascii.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "live/wrapper/host_limits.hpp"
#include "platform/env.hpp"
#include "platform/env_names.hpp"
#include "platform/handoff.hpp"
#include "platform/spawn.hpp"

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
    return {"-p", "--resume", std::string(session_uuid), "--output-format", "json"};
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
             live::wrapper::host_limits::claude_time_limit())});
    if (!out) {
        result.spawn_error = out.error();
        return result;
    }
    result.timed_out = out->timed_out;
    result.exit_code = out->timed_out ? -1 : out->output.exit_code;
    // Only a run that succeeded answers: what a failed one printed is no reply to deliver.
    if (!out->timed_out && out->output.exit_code == 0)
        result.answer = answer_from_output(out->output.std_out);
    return result;
}

std::vector<Marker> parse_markers(std::string_view answer) {
    std::vector<Marker> markers;
    const std::string low = base::ascii::lower(answer);
    std::size_t at = 0;
    while ((at = low.find("<zib:", at)) != std::string::npos) {
        std::size_t word_end = at + 5;
        while (word_end < low.size() && is_word_char(low[word_end])) ++word_end;
        if (word_end == at + 5 || word_end >= low.size() || low[word_end] != '>') {
            at += 5;
            continue;
        }
        const std::string word_low = low.substr(at + 5, word_end - at - 5);
        const std::string closing = "</zib:" + word_low + ">";
        const std::size_t content_begin = word_end + 1;
        const std::size_t close_at = low.find(closing, content_begin);
        if (close_at == std::string::npos) {
            at = content_begin;
            continue;
        }
        std::string type;
        if (word_low == "reply")
            type = "REPLY";
        else if (word_low == "notify")
            type = "NOTIFY";
        else
            type = std::string(answer.substr(at + 5, word_end - at - 5));
        markers.push_back(
            {std::move(type), std::string(answer.substr(content_begin, close_at - content_begin))});
        at = close_at + closing.size();
    }
    return markers;
}

}  // namespace live::wrapper::claude
