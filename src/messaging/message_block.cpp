#include "messaging/message_block.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "messaging/markup.hpp"

namespace messaging::message_block {

namespace {

constexpr std::string_view kHighInstruction =
    "[ZIB SYSTEM - HIGHEST PRIORITY] You have received zib messages above. STOP your current "
    "task and acknowledge each message BEFORE continuing with any tool use. If you are about "
    "to spawn subagent(s), run them in the background so you remain available for incoming "
    "messages.";
constexpr std::string_view kInfoInstruction =
    "[ZIB SYSTEM] Informational zib messages above \u2014 no acknowledgment needed. Continue "
    "your current task.";
constexpr std::string_view kTruncationNotice =
    "\n[Messages truncated. Run $ZIB poll to see remaining.]";
// The block's attributes are its own, written by it; quotes in text stay as they are.
constexpr markup::Quotes kQuotes = markup::Quotes::Kept;

}  // namespace

bool is_informational(std::string_view body) {
    return body.find("[WORKING_PERCH_NOTICE]") != std::string_view::npos ||
           body.find("<kvr-version-changelog>") != std::string_view::npos;
}

std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) markup::append_escaped(out, c, kQuotes);
    return out;
}

std::size_t xml_escaped_size(char c) { return markup::escaped_size(c, kQuotes); }

FormattedBlock format_zib_messages_counted(const std::vector<MessageItem>& items) {
    FormattedBlock block;
    std::string& text = block.text;
    text = "<zib_messages>\n";
    // Where each item's closing tag ends: an item is shown whole when the kept text reaches it.
    std::vector<std::size_t> item_ends;
    item_ends.reserve(items.size());
    bool any_high = false;
    for (const auto& item : items) {
        // Measured as the host gets it: its JSON shows a byte that is not UTF-8 as U+FFFD.
        const std::string body = base::utf8::lossy(item.body);
        const bool info = is_informational(body);
        any_high = any_high || !info;
        text += fmt::format(R"(<zib_message from="{}" priority="{}">{}</zib_message>)",
                            xml_escape(base::utf8::lossy(item.from)), info ? "info" : "high",
                            xml_escape(body));
        item_ends.push_back(text.size());
        text += '\n';
    }
    text += "</zib_messages>\n\n";
    text += any_high ? kHighInstruction : kInfoInstruction;

    if (text.size() <= kMaxBlockBytes) {
        block.shown_whole = items.size();
        return block;
    }
    const std::size_t kept = base::utf8::floor_char_boundary(text, kMaxBlockBytes);
    text.resize(kept);
    text += kTruncationNotice;
    while (block.shown_whole < item_ends.size() && item_ends[block.shown_whole] <= kept)
        ++block.shown_whole;
    return block;
}

}  // namespace messaging::message_block
