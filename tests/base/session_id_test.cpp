/*
 * Checks is_session_id and new_session_id. is_session_id accepts exactly 36 characters, with
 * hyphens at offsets 8, 13, 18 and 23 and hex digits of either case everywhere else. Every id that
 * new_session_id returns must pass that check.
 */
#include "base/session_id.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

namespace {

TEST(SessionId, HyphensAtFourPlacesAndHexElsewhereInEitherCase) {
    // The rejected rows break the rules in turn: a length of 35 or 37, a hyphen moved or replaced,
    // a non-hex letter, a slash, a byte beyond ASCII in the last place, and empty text.
    const std::pair<std::string, bool> cases[] = {
        {"12345678-1234-1234-1234-123456789012", true},
        {"ABCDEF12-3456-789A-BCDE-F12345678901", true},
        {"abcdef12-3456-789a-bcde-f12345678901", true},
        {"00000000-0000-0000-0000-000000000000", true},
        {"12345678-1234-1234-1234-12345678901", false},    // 35
        {"12345678-1234-1234-1234-1234567890123", false},  // 37
        {"123456781-234-1234-1234-12345678901a", false},   // hyphen at 9
        {"123456781234-1234-1234-123456789012-", false},
        {"12345678X1234-1234-1234-123456789012", false},
        {"1234567g-1234-1234-1234-123456789012", false},
        {"ZZZZZZZZ-1234-1234-1234-123456789012", false},
        {"path/trav-1234-1234-1234-123456789012", false},
        {"12345678-1234-1234-1234-12345678901G", false},
        {"12345678-1234-1234-1234-12345678901\xc3", false},
        {"", false},
    };
    for (const auto& [text, want] : cases)
        EXPECT_EQ(base::session_id::is_session_id(text), want) << text;
}

TEST(SessionId, FreshIdsHaveTheShapeAndDiffer) {
    std::set<std::string> seen;
    for (int i = 0; i < 16; ++i) {
        const std::string id = base::session_id::new_session_id();
        EXPECT_TRUE(base::session_id::is_session_id(id)) << id;
        // Offset 14 is the first character of the third group.
        EXPECT_EQ(id[14], '4') << id;  // version 4
        // insert reports false for a repeat, so any two equal ids among the 16 fail the test.
        EXPECT_TRUE(seen.insert(id).second) << id;
    }
}

}  // namespace
