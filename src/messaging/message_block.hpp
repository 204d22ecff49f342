#pragma once
// The <zib_messages> block of waiting messages that the hooks hand to Claude.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace messaging::message_block {

// The block never grows past this many bytes before the truncation notice.
inline constexpr std::size_t kMaxBlockBytes = 9500;

// One waiting message as stored in the spool.
struct MessageItem {
    std::string from;
    std::string body;
};

// True when the body holds "[WORKING_PERCH_NOTICE]" or "<kvr-version-changelog>".
bool is_informational(std::string_view body);

// "&" -> "&amp;", "<" -> "&lt;", ">" -> "&gt;"; nothing else changes.
std::string xml_escape(std::string_view text);
// How many bytes `c` takes in xml_escape's output.
std::size_t xml_escaped_size(char c);

// The block and how many leading items it shows whole. Text that is not UTF-8 is shown with
// U+FFFD in its place, so the block is the size the host gets. A block longer than
// kMaxBlockBytes is cut (on a character boundary) and ends with the truncation notice; an item
// cut off, and every item after it, is not shown whole and must stay undelivered.
struct FormattedBlock {
    std::string text;
    std::size_t shown_whole = 0;
};
FormattedBlock format_zib_messages_counted(const std::vector<MessageItem>& items);

}  // namespace messaging::message_block
