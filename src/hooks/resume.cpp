#include "hooks/resume.hpp"

#include <fmt/format.h>

#include <cctype>
#include <cstdio>
#include <exception>

#include "base/error.hpp"
#include "base/id_validate.hpp"
#include "hooks/output.hpp"
#include "live/context.hpp"
#include "platform/env.hpp"
#include "platform/env_names.hpp"
#include "platform/file_io.hpp"
#include "platform/process.hpp"
#include "platform/this_process.hpp"
#include "state/agent_ids.hpp"
#include "state/perch_record.hpp"
#include "state/perches.hpp"
#include "state/zibery.hpp"

namespace hooks::resume {

namespace {

using state::perch_record::InfoJson;
using state::perch_record::PerchState;

void print_text(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

bool recorded_process_alive(const InfoJson& record) {
    if (const auto pid = record.pid.number()) return platform::process::is_process_alive(*pid);
    return true;  // a text pid ("BUSY"): the perch is still there, its listener is not
}

// The blocks of one perch as a resumed session sees them.
std::string perch_blocks(std::string_view id, bool is_live) {
    std::string out = active_perch_block(id, is_live);
    if (is_live) {
        if (auto payload = live::context::download_payload_for_injection(id)) {
            while (!payload->empty() && std::isspace(static_cast<unsigned char>(payload->back())))
                payload->pop_back();
            out += fmt::format("<psyche-context id=\"{}\">\n{}</psyche-context>\n", id, *payload);
        }
    }
    if (is_live && !listener_alive(id)) out += orphan_warning(id);
    return out;
}

}  // namespace

std::vector<std::pair<std::string, InfoJson>> session_perches() {
    std::vector<std::pair<std::string, InfoJson>> out;
    const auto claude = platform::process::get_parent_pid();
    for (auto& [id, record] : state::perches::enumerate_perches()) {
        // The folder name becomes a path and an attribute: it must be a valid id.
        if (!base::id_validate::validate_agent_id(id)) continue;
        if (record.state == PerchState::Psyche || record.state == PerchState::Spine ||
            record.state == PerchState::Touch)
            continue;
        if (state::zibery::is_worker_perch(id)) continue;
        if (!recorded_process_alive(record)) continue;
        const bool belongs = !claude || !record.parent_pid || *record.parent_pid == *claude;
        if (!belongs) continue;
        out.emplace_back(std::move(id), std::move(record));
    }
    return out;
}

std::string active_perch_block(std::string_view id, bool is_live) {
    if (!is_live) {
        return fmt::format(
            "<zib-active-perch id=\"{0}\" live=\"false\">\n"
            "You have an active zib listener running as \"{0}\".\n"
            "\n"
            "Key commands:\n"
            "- Messages arrive via Monitor stream EVENT envelope (primary) or as <zib_messages> "
            "XML (PreToolUse hook). Bash + --once fallback also supported. Process and reply "
            "with $ZIB reply.\n"
            "- Send messages: $ZIB deliver <target> {0} or $ZIB send <target> {0}\n"
            "- List active agents: $ZIB list\n"
            "- Stop listening: /kvr:listen-stop {0}\n"
            "\n"
            "DO NOT run /kvr:listen -- your listener is already active.\n"
            "</zib-active-perch>\n",
            id);
    }
    return fmt::format(
        "<zib-active-perch id=\"{0}\" live=\"true\">\n"
        "You have an active live agent session running as \"{0}\".\n"
        "\n"
        "You are Self. Your Psyche ({0}-psyche) monitors you in the background.\n"
        "\n"
        "Key commands:\n"
        "- Send context updates: $LIVE commune {0} <message>\n"
        "- Messages arrive via Monitor stream EVENT envelope (primary) or as <zib_messages> XML "
        "(PreToolUse hook). Bash + --once fallback also supported. Process and reply with $ZIB "
        "reply.\n"
        "- Send messages: $ZIB deliver <target> {0} or $ZIB send <target> {0}\n"
        "- Schedule reminders: $ZIB new-alarm {0} <time> -- <message>\n"
        "- Save context: $LIVE context-save {0} <summary>\n"
        "- Stop session: /kvr:live-stop {0}\n"
        "\n"
        "Stay-idle pattern: When no messages are pending, do NOT poll again immediately.\n"
        "Wait for user input or a background task to complete.\n"
        "\n"
        "DO NOT run /kvr:live or /kvr:listen -- your session is already active.\n"
        "</zib-active-perch>\n",
        id);
}

std::string orphan_warning(std::string_view id) {
    return fmt::format(
        "<zib_orphan_warning id=\"{0}\">\n"
        "Your live perch exists but has no active poll listener. Messages will be queued but "
        "not delivered until you re-poll.\n"
        "\n"
        "To resume listening (primary): run this via the Monitor tool with persistent: true and "
        "description \u00ab kvr event \u00bb:\n"
        "$ZIB poll {0} listen --live\n"
        "Fallback (Bash): append --once and run with run_in_background: true; re-register after "
        "each message.\n"
        "\n"
        "Or revive the full live session (restarts Psyche too):\n"
        "$LIVE revive {0}\n"
        "</zib_orphan_warning>\n",
        id);
}

bool listener_alive(std::string_view id) {
    if (!base::id_validate::validate_agent_id(id)) return false;
    const auto pid = state::perch_record::get_pid_from_info(state::zibery::perch_dir(id));
    return pid && platform::process::is_process_alive(*pid);
}

void inject_active_perch_context() {
    for (const auto& [id, record] : session_perches()) {
        const bool is_live = record.state == PerchState::Live;
        if (is_live) state::agent_ids::bump(id, state::agent_ids::BumpKind::Reattach);
        print_text(perch_blocks(id, is_live));
    }
}

void run_with_input(std::string_view /*payload*/) {
    // A scripted session that opted out of resume gets no context.
    if (platform::env::present(platform::env_name::ZIB_SKIP_RESUME)) return;
    inject_active_perch_context();
}

int run() {
    try {
        auto payload = platform::file_io::read_stdin();
        run_with_input(payload ? *payload : std::string());
    } catch (const std::exception& e) {
        fmt::print(stderr, "[zib] session-resume: {}\n", e.what());
    }
    return 0;
}

std::string reorientation_context(std::string_view id, bool is_live) {
    return fmt::format(
        "<vantage-reorientation id=\"{0}\" live=\"{1}\">\n"
        "Your conversation was just cleared or compacted. This session still owns its zib perch "
        "\"{0}\"; pick up from here.\n"
        "\n"
        "{2}"
        "</vantage-reorientation>",
        id, is_live ? "true" : "false", perch_blocks(id, is_live));
}

void inject_reorientation(std::string_view id, bool is_live) {
    print_text(hooks::output::session_start_output_line(reorientation_context(id, is_live)));
}

}  // namespace hooks::resume
