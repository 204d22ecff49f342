#include "hooks/delivery.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <system_error>
#include <vector>

#include "base/json.hpp"
#include "base/path_text.hpp"
#include "base/utf8.hpp"
#include "hooks/payload.hpp"
#include "hooks/version_changelog.hpp"
#include "live/session.hpp"
#include "messaging/message_block.hpp"
#include "messaging/spool_reader.hpp"
#include "platform/file_io.hpp"
#include "state/perch.hpp"
#include "state/spool.hpp"
#include "state/zibery.hpp"

namespace hooks::delivery {

namespace fs = std::filesystem;
using messaging::message_block::MessageItem;

namespace {

// No block holds more items than this (each takes some 50 bytes at the least); claiming more
// would only hold rows back from a parallel reader.
constexpr std::size_t kClaimLimit = 200;
// The longest block (cut at kMaxBlockBytes, then the 54-byte notice) fits the host's cap.
static_assert(messaging::message_block::kMaxBlockBytes + 54 <= kHostContextCap);
// A sender id longer than this is cut in the shortened form of an oversized item.
constexpr std::size_t kMaxCutFromBytes = 256;

// The item of a row too large for any block: as much of the body as fits, then where the
// whole message lies.
MessageItem cut_item(const state::spool::SpoolRow& row, const fs::path& whole) {
    MessageItem item;
    item.from =
        row.from_id.substr(0, base::utf8::floor_char_boundary(row.from_id, kMaxCutFromBytes));
    const std::string note = fmt::format("\n[Message cut: the whole message is in {}]",
                                         base::path_text::to_forward_slash(whole));
    const std::size_t frame =
        messaging::message_block::format_zib_messages_counted({{item.from, note}}).text.size();
    std::size_t budget = frame < messaging::message_block::kMaxBlockBytes
                             ? messaging::message_block::kMaxBlockBytes - frame
                             : 0;
    // Counted as the block shows it (message_block: U+FFFD for what is not UTF-8).
    const std::string body = base::utf8::lossy(row.body);
    std::size_t kept = 0;
    using messaging::message_block::xml_escaped_size;
    while (kept < body.size() && xml_escaped_size(body[kept]) <= budget)
        budget -= xml_escaped_size(body[kept++]);
    kept = base::utf8::floor_char_boundary(body, kept);
    item.body = body.substr(0, kept) + note;
    return item;
}

void report(std::string_view text) {
    fmt::print(stderr, "[zib] {}\n", base::utf8::printable(text));
}

bool print_line(std::string_view text) {
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) return false;
    if (std::fputc('\n', stdout) == EOF) return false;
    return std::fflush(stdout) == 0;
}

std::string_view event_name(HookEvent event) {
    switch (event) {
        case HookEvent::PreToolUse:
            return "PreToolUse";
        case HookEvent::UserPromptSubmit:
            return "UserPromptSubmit";
        case HookEvent::SubagentStart:
            return "SubagentStart";
        case HookEvent::SubagentStop:
            return "SubagentStop";
    }
    return "PreToolUse";
}

void deliver(HookEvent event, const payload::Payload& payload) {
    // A subagent's tool calls carry the parent's session id; the messages are the parent's to
    // read, so a subagent never takes them.
    if (payload.has("agent_id")) return;
    // A psyche's session is no Self's: it never takes the messages of a perch.
    if (live::session::is_psyche_agent(payload.texts({"agent_type"})[0])) return;
    const auto session = payload::session_ref(payload);
    if (session.refused) report(fmt::format("payload {}; ignored", *session.refused));
    const auto perch = payload::session_perch(session);
    if (!perch) return;
    // Once per prompt, not per tool call: a plugin update is announced to the session's own
    // perch (a worker perch is no Self), and the notice goes out in this very block.
    if (event == HookEvent::UserPromptSubmit && !state::zibery::is_worker_perch(*perch))
        (void)hooks::version_changelog::version_prompt(*perch);
    const auto shown = deliver_pending(*perch, [event](std::string_view block) {
        return print_line(hook_output_json(event_name(event), block));
    });
    if (!shown) report(shown.error());
}

}  // namespace

fs::path whole_message_path(std::string_view perch_id, std::int64_t row_id) {
    return state::perch::files(perch_id).whole_message(row_id);
}

std::expected<bool, std::string> deliver_pending(std::string_view perch_id, const ShowFn& show) {
    namespace spool = state::spool;
    using messaging::spool_reader::Trouble;
    const fs::path base = state::zibery::zibery_dir();
    std::error_code ec;
    // No spool yet: nothing waits, and a hook should not create one.
    if (!fs::exists(state::perch::Files{base / ::base::path_text::from_utf8(perch_id)}.spool(), ec))
        return false;

    // Most calls find nothing: a read settles that without the claim's write transaction.
    const auto waiting = spool::pending_count(perch_id, base);
    if (!waiting)
        return std::unexpected(fmt::format("spool of {}: {}", perch_id, waiting.error().message));
    if (*waiting == 0) return false;

    const auto conn = spool::open_spool(perch_id, base);
    if (!conn)
        return std::unexpected(messaging::spool_reader::describe(
            perch_id, Trouble{Trouble::Step::Open, conn.error(), {}}));
    std::string failure;
    messaging::spool_reader::Reader reader{std::string(perch_id), base};
    const auto reading = reader.show_all(
        *conn, {.which = spool::Rows::All, .limit = kClaimLimit, .trim = true},
        [&](std::span<const spool::SpoolRow> rows) -> std::size_t {
            std::vector<MessageItem> items;
            items.reserve(rows.size());
            for (const auto& row : rows) items.push_back({row.from_id, row.body});
            auto block = messaging::message_block::format_zib_messages_counted(items);
            if (block.shown_whole == 0) {
                // The first row alone does not fit: keep it whole in a file before it counts
                // as shown.
                const fs::path whole = whole_message_path(perch_id, rows.front().id);
                if (auto w = platform::file_io::atomic_write_string(whole, rows.front().body); !w) {
                    failure = fmt::format("cannot keep an oversized message in {}: {}",
                                          whole.string(), w.error());
                    return 0;
                }
                block = messaging::message_block::format_zib_messages_counted(
                    {cut_item(rows.front(), whole)});
                block.shown_whole = 1;
            }
            if (!show(block.text)) {
                failure = "cannot write the hook output";
                return 0;
            }
            return block.shown_whole;
        });
    // What the spool would not do, said first; then what the block could not.
    std::string said;
    for (const auto& trouble : reading.troubles) {
        if (!said.empty()) said += "; ";
        said += messaging::spool_reader::describe(perch_id, trouble);
    }
    if (!failure.empty()) said = said.empty() ? failure : failure + "; " + said;
    if (!said.empty()) return std::unexpected(said);
    return reading.shown > 0;
}

std::string hook_output_json(std::string_view event_name, std::string_view context) {
    base::json::Value out;
    out["hookSpecificOutput"]["hookEventName"] = std::string(event_name);
    out["hookSpecificOutput"]["additionalContext"] = std::string(context);
    return base::json::dump(out);
}

int run_hook(HookEvent event) {
    try {
        const auto payload = payload::Payload::parse(platform::file_io::read_stdin().value_or(""));
        switch (event) {
            case HookEvent::PreToolUse:
            case HookEvent::UserPromptSubmit:
                deliver(event, payload);
                break;
            case HookEvent::SubagentStart:
            case HookEvent::SubagentStop:
                // Neither can hand context to the parent session: SubagentStart's context goes
                // to the subagent and SubagentStop has none. Messages wait for the parent's next
                // tool call or prompt.
                break;
        }
    } catch (const std::exception& e) {
        report(e.what());
    }
    return 0;
}

}  // namespace hooks::delivery
