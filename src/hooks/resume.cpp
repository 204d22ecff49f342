#include "hooks/resume.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <exception>
#include <optional>
#include <vector>

#include "base/id_validate.hpp"
#include "base/utf8.hpp"
#include "hooks/output.hpp"
#include "live/context.hpp"
#include "platform/env.hpp"
#include "platform/env_names.hpp"
#include "platform/file_io.hpp"
#include "platform/process.hpp"
#include "state/agent_ids.hpp"
#include "state/drop_files.hpp"
#include "state/perch.hpp"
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

// One perch as a resumed session sees it: its block, its stored context (live only) and the
// warning when its listener is gone.
struct PerchParts {
    std::string id;
    std::string block;
    std::optional<std::string> context;
    std::string warning;
};

PerchParts perch_parts(std::string_view id, bool is_live) {
    PerchParts parts{.id = std::string(id),
                     .block = active_perch_block(id, is_live),
                     .context = {},
                     .warning = {}};
    if (!is_live) return parts;
    if (auto payload = live::context::download_payload_for_injection(id)) {
        while (!payload->empty() && std::isspace(static_cast<unsigned char>(payload->back())))
            payload->pop_back();
        parts.context = std::move(*payload);
    }
    // A drop file the fold above could not take in never reaches the psyche: the session that
    // wrote it is told, and can write it again.
    std::error_code ec;
    if (const auto here = std::filesystem::current_path(ec); !ec)
        for (const auto& refused : state::drop_files::refused(here, id))
            parts.warning += "[zib] " + state::drop_files::refusal_text(refused) + "\n";
    if (!listener_alive(id)) parts.warning += orphan_warning(id);
    return parts;
}

std::string context_element(std::string_view id, std::string_view text) {
    return fmt::format("<psyche-context id=\"{}\">\n{}</psyche-context>\n", id, text);
}

// The last line of a stored context that had to be cut: where the whole of it is.
std::string cut_pointer(std::string_view id) {
    return fmt::format(
        "[The context is cut here to fit the session start; the whole of it is in {}]",
        base::utf8::printable(live::context::context_file(id).string()));
}

// `text` within `room` bytes: whole when it fits, else its first lines and a last line saying
// where the whole context is. The pointer is kept even when nothing else fits.
std::string fit_context(std::string_view text, std::size_t room, std::string_view id) {
    if (text.size() <= room) return std::string(text);
    const std::string pointer = cut_pointer(id);
    const std::size_t own_line = pointer.size() + 1;
    std::size_t keep = room > own_line ? room - own_line : 0;
    // End at a line's end when there is one, else between two characters.
    if (const auto eol = text.substr(0, keep).rfind('\n'); eol != std::string_view::npos)
        keep = eol + 1;
    else
        while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
    std::string out(text.substr(0, keep));
    if (!out.empty() && out.back() != '\n') out += '\n';
    return out + pointer;
}

// The line that stands for the perches left out: how many, and the command that lists them.
std::string more_perches_line(std::size_t count) {
    return fmt::format(
        "[zib] {} more {} of this session did not fit in what the session start can show; "
        "$ZIB list lists them.\n",
        count, count == 1 ? "perch" : "perches");
}

// The least of a stored context that is shown: the whole of it, or the line naming its file.
std::size_t least_context(const PerchParts& p) {
    return p.context ? std::min(p.context->size(), cut_pointer(p.id).size()) : 0;
}

// The least a perch's parts take: its block and warning whole, and its stored context's element
// around the least of it.
std::size_t least_size(const PerchParts& p) {
    return p.block.size() + p.warning.size() +
           (p.context ? context_element(p.id, "").size() + least_context(p) : 0);
}

// The perches' parts within `budget` bytes. Blocks and warnings tell the session what to do and
// stay whole: the perches whose parts no longer fit are left out, in listing order, and counted
// in one line. The stored contexts of the others share what is left, in order, each cut when it
// does not fit.
std::string fit_parts(const std::vector<PerchParts>& perches, std::size_t budget) {
    std::vector<std::size_t> least;
    std::size_t total = 0;
    for (const auto& p : perches) total += least.emplace_back(least_size(p));
    std::size_t shown = perches.size();
    std::string more;
    if (total > budget) {
        // Room for the line at its longest, which counts them all.
        budget -= std::min(budget, more_perches_line(perches.size()).size());
        total = 0;
        shown = 0;
        while (shown < perches.size() && total + least[shown] <= budget) total += least[shown++];
        more = more_perches_line(perches.size() - shown);
    }
    std::size_t contexts = 0;
    for (std::size_t i = 0; i < shown; ++i) contexts += perches[i].context ? 1 : 0;
    std::size_t spare = budget - total;
    std::string out;
    for (std::size_t i = 0; i < shown; ++i) {
        const auto& p = perches[i];
        out += p.block;
        if (p.context) {
            const std::size_t reserved = least_context(p);
            const std::string text = fit_context(*p.context, reserved + spare / contexts--, p.id);
            spare -= text.size() - reserved;
            out += context_element(p.id, text);
        }
        out += p.warning;
    }
    return out + more;
}

}  // namespace

std::vector<std::pair<std::string, InfoJson>> session_perches() {
    std::vector<std::pair<std::string, InfoJson>> out;
    const auto claude = platform::process::get_parent_pid();
    for (auto& [id, record] :
         state::perches::enumerate_perches().value_or(state::perches::Listed{})) {
        // The folder name becomes a path and an attribute: it must be a valid id.
        if (!base::id_validate::validate_agent_id(id)) continue;
        if (record.state == PerchState::Psyche || record.state == PerchState::Spine ||
            record.state == PerchState::Touch)
            continue;
        if (state::zibery::is_worker_perch(id)) continue;
        // The online rule's half about the record: a perch whose processes are all gone is
        // left out; a text pid ("BUSY") is a perch still there whose listener is not.
        if (state::perch::gone_keeper(record)) continue;
        const bool belongs =
            !claude || !record.parent_pid || state::perch::names_session_process(record, *claude);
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
    const auto record = state::perch_record::read_info(state::perch::files(id).info());
    return record && state::perch::listener_runs(*record);
}

void inject_active_perch_context() {
    std::vector<PerchParts> perches;
    for (const auto& [id, record] : session_perches()) {
        const bool is_live = record.state == PerchState::Live;
        if (is_live) state::agent_ids::bump(id, state::agent_ids::BumpKind::Reattach);
        perches.push_back(perch_parts(id, is_live));
    }
    if (!perches.empty()) print_text(fit_parts(perches, HOST_OUTPUT_BUDGET));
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
    const auto frame = [&](std::string_view blocks) {
        return fmt::format(
            "<vantage-reorientation id=\"{0}\" live=\"{1}\">\n"
            "Your conversation was just cleared or compacted. This session still owns its zib "
            "perch \"{0}\"; pick up from here.\n"
            "\n"
            "{2}"
            "</vantage-reorientation>",
            id, is_live ? "true" : "false", blocks);
    };
    const std::size_t framing = frame("").size();
    const std::size_t budget = HOST_OUTPUT_BUDGET > framing ? HOST_OUTPUT_BUDGET - framing : 0;
    return frame(fit_parts({perch_parts(id, is_live)}, budget));
}

void inject_reorientation(std::string_view id, bool is_live) {
    print_text(hooks::output::session_start_output_line(reorientation_context(id, is_live)));
}

}  // namespace hooks::resume
