/*
 * Checks the hook block builder. format_zib_messages_counted wraps each sender and body in a
 * zib_message element, escapes them, and marks each element high or info by reading the raw body.
 * It ends the block with the informational instruction only when no item is high. A block longer
 * than 9500 bytes is cut on a character boundary and the truncation notice is added after the cut.
 * shown_whole counts the leading items whose element closes at or before the cut.
 */
#include "messaging/message_block.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "state/session_lookup.hpp"

// The block alone, as the hooks show it.
std::string format_zib_messages(const std::vector<messaging::message_block::MessageItem>& items) {
    // Drops shown_whole so that whole texts can be compared directly.
    return messaging::message_block::format_zib_messages_counted(items).text;
}
using messaging::message_block::format_zib_messages_counted;
using messaging::message_block::is_informational;
using messaging::message_block::MessageItem;
using messaging::message_block::xml_escape;

namespace {

// The closing line used when any item is high. Its byte length is pinned below because the cut
// tests add it into their sizes.
const std::string kHigh =
    "[ZIB SYSTEM - HIGHEST PRIORITY] You have received zib messages above. STOP your current "
    "task and acknowledge each message BEFORE continuing with any tool use. If you are about to "
    "spawn subagent(s), run them in the background so you remain available for incoming "
    "messages.";
// The closing line used when every item is informational, and also for an empty list.
const std::string kInfo =
    "[ZIB SYSTEM] Informational zib messages above \xE2\x80\x94 no acknowledgment needed. "
    "Continue your current task.";
// Added after the cut, never counted within the 9500 bytes. Its leading newline puts it on its own
// line.
const std::string kNotice = "\n[Messages truncated. Run $ZIB poll to see remaining.]";
const std::string kChangelog =
    "<kvr-version-changelog><old>1.10.11</old><new>1.10.12</new></kvr-version-changelog>";

}  // namespace

TEST(HookBlock, InformationalBodies) {
    struct Case {
        std::string body;
        bool info;
    };
    // A capitalised bracketed notice tag at the start counts, but the same tag in lowercase after
    // other text does not. The changelog tag counts anywhere in the body. An empty body is high.
    const Case cases[] = {
        {"hello world", false},
        {"just a regular zib message body", false},
        {"", false},
        {kChangelog, true},
        {"[WORKING_PERCH_NOTICE] Your perch is alpha-w237.", true},
        {"see [working_perch_notice]", false},
        {"prefix <kvr-version-changelog> in the middle", true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_informational(c.body), c.info) << c.body;
}

TEST(HookBlock, XmlEscape) {
    EXPECT_EQ(xml_escape("a < b && c > d"), "a &lt; b &amp;&amp; c &gt; d");
    // An existing entity is escaped again, so the output never depends on what the input already
    // held.
    EXPECT_EQ(xml_escape("&lt;"), "&amp;lt;");
    // Only &, < and > change. Quotes, apostrophes and newlines pass through as they are.
    EXPECT_EQ(xml_escape("say \"hi\" it's\nok"), "say \"hi\" it's\nok");
}

TEST(HookBlock, InstructionLengths) {
    // These sizes are in bytes, not characters, since the cut is measured in bytes.
    EXPECT_EQ(kHigh.size(), 271u);
    EXPECT_EQ(kInfo.size(), 103u);
    EXPECT_EQ(kNotice.size(), 54u);
}

TEST(HookBlock, WholeBlockTexts) {
    // An empty list still gets the wrapper and the informational close, because nothing asks for
    // acknowledgment.
    EXPECT_EQ(format_zib_messages({}), "<zib_messages>\n</zib_messages>\n\n" + kInfo);
    EXPECT_EQ(format_zib_messages({{"alice", "please reply"}}),
              "<zib_messages>\n"
              "<zib_message from=\"alice\" priority=\"high\">please reply</zib_message>\n"
              "</zib_messages>\n\n" +
                  kHigh);
    // Sender and body go through the same escape. The double quote in the sender stays as it is.
    EXPECT_EQ(format_zib_messages({{"a\"<b>", "x & y\n<tag>"}}),
              "<zib_messages>\n"
              "<zib_message from=\"a\"&lt;b&gt;\" priority=\"high\">x &amp; y\n"
              "&lt;tag&gt;</zib_message>\n"
              "</zib_messages>\n\n" +
                  kHigh);
}

TEST(HookBlock, PriorityAndClosingInstruction) {
    const std::string info_only = format_zib_messages({{"version-change", kChangelog}});
    EXPECT_NE(info_only.find("priority=\"info\""), std::string::npos);
    EXPECT_TRUE(info_only.ends_with(kInfo));
    EXPECT_EQ(info_only.find("HIGHEST PRIORITY"), std::string::npos);
    EXPECT_EQ(info_only.find("priority=\"high\""), std::string::npos);
    // The changelog tags are escaped in the block although the priority is read from the raw body.
    EXPECT_NE(info_only.find("&lt;kvr-version-changelog&gt;"), std::string::npos);

    const std::string mixed =
        format_zib_messages({{"version-change", kChangelog}, {"bob", "ping"}});
    EXPECT_TRUE(mixed.ends_with(kHigh));
    EXPECT_NE(mixed.find("priority=\"info\""), std::string::npos);
    EXPECT_NE(mixed.find("priority=\"high\""), std::string::npos);
}

// Byte sizes around the cut: the size of a block for one item from "a" is its overhead plus
// the body size.
TEST(HookBlock, CutAt9500Bytes) {
    // This is the wrapper, tags and high instruction for an empty body. Since 'x' needs no escape,
    // a body of total minus overhead x's gives a block of exactly total bytes.
    const std::size_t overhead = format_zib_messages({{"a", ""}}).size();
    const auto block_of = [&](std::size_t total) {
        return format_zib_messages_counted({{"a", std::string(total - overhead, 'x')}});
    };

    // A block of exactly 9500 bytes is not cut, so no notice is added.
    const auto exact = block_of(9500);
    EXPECT_EQ(exact.text.size(), 9500u);
    EXPECT_TRUE(exact.text.ends_with(kHigh));
    EXPECT_EQ(exact.shown_whole, 1u);

    // One byte over keeps the first 9500 bytes and drops the last byte of the instruction.
    const auto over = block_of(9501);
    EXPECT_EQ(over.text.size(), 9500u + kNotice.size());
    EXPECT_TRUE(over.text.ends_with(kNotice));
    EXPECT_FALSE(over.text.ends_with(kHigh));
    const std::string whole = "<zib_messages>\n<zib_message from=\"a\" priority=\"high\">" +
                              std::string(9501 - overhead, 'x') +
                              "</zib_message>\n</zib_messages>\n\n" + kHigh;
    ASSERT_EQ(whole.size(), 9501u);
    EXPECT_EQ(over.text, whole.substr(0, 9500) + kNotice);
    // Only the instruction lost its last byte: the item itself is whole.
    EXPECT_EQ(over.shown_whole, 1u);
}

TEST(HookBlock, CutNeverSplitsACharacter) {
    const std::size_t prefix =
        std::string("<zib_messages>\n<zib_message from=\"a\" priority=\"high\">").size();
    // Three-byte characters from the body's start: byte 9500 falls inside one of them for two
    // of the three alignments.
    for (std::size_t pad = 0; pad < 3; ++pad) {
        std::string body(pad, 'x');
        while (body.size() < 10000) body += "\xE2\x82\xAC";  // €
        const auto block = format_zib_messages_counted({{"a", body}});
        ASSERT_TRUE(block.text.ends_with(kNotice));
        const std::string kept = block.text.substr(0, block.text.size() - kNotice.size());
        // The prefix is 53 bytes. With pad 0, 9447 divides by 3, so all 9500 bytes are kept. With
        // pad 1, 9446 rounds down to 9444, giving 9498. With pad 2, 9445 rounds down to 9444,
        // giving 9499.
        const std::size_t expected = prefix + pad + (9500 - prefix - pad) / 3 * 3;
        EXPECT_EQ(kept.size(), expected) << "pad " << pad;
        EXPECT_LE(kept.size(), 9500u);
        EXPECT_TRUE(base::utf8::valid(kept)) << "pad " << pad;
        // The single element closes past the cut, so none counts.
        EXPECT_EQ(block.shown_whole, 0u);
    }
}

// The hook marks delivered only the leading items whose whole element fits before the cut.
TEST(HookBlock, ShownWholeCountsLeadingItemsBeforeTheCut) {
    const std::size_t first_start = std::string("<zib_messages>\n").size();
    const std::size_t element =
        std::string("<zib_message from=\"a\" priority=\"high\"></zib_message>").size();
    struct Case {
        std::size_t first_end;  // byte offset where the first element's closing tag ends
        std::size_t shown;
    };
    // The boundary is inclusive: a closing tag ending at byte 9500 counts, and one ending at 9501
    // does not. The second item makes every case exceed the cut.
    for (const Case c : {Case{9500, 1}, Case{9499, 1}, Case{9501, 0}}) {
        // The element without a body is 52 bytes after a 15-byte opening. For first_end 9500, the
        // body is 9433 bytes.
        const std::string body(c.first_end - first_start - element, 'x');
        const auto block = format_zib_messages_counted({{"a", body}, {"b", "second"}});
        ASSERT_TRUE(block.text.ends_with(kNotice));
        EXPECT_EQ(block.shown_whole, c.shown) << c.first_end;
        if (c.shown == 1) {
            EXPECT_NE(block.text.find(body + "</zib_message>"), std::string::npos);
        }
    }

    std::vector<MessageItem> items;
    for (int i = 0; i < 5; ++i)
        items.push_back({"sender" + std::to_string(i), std::string(3000, 'm')});
    const auto block = format_zib_messages_counted(items);
    EXPECT_EQ(block.shown_whole, 3u);
    EXPECT_EQ(block.text.find("</zib_messages>"), std::string::npos);
    EXPECT_NE(block.text.find("from=\"sender2\""), std::string::npos);
    // The fourth element starts before the cut, so its opening tag shows even though it is not
    // counted.
    EXPECT_NE(block.text.find("from=\"sender3\""), std::string::npos);  // shown in part

    // Nothing is cut here, so every item counts. An empty list counts zero.
    const auto small = format_zib_messages_counted({{"a", "1"}, {"b", "2"}});
    EXPECT_EQ(small.shown_whole, 2u);
    EXPECT_EQ(format_zib_messages_counted({}).shown_whole, 0u);
}
