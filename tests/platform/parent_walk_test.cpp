// The walk towards the Claude Code process: pure cases on a made-up table.
#include <gtest/gtest.h>

#include <map>

#include "platform/process.hpp"

namespace {

using platform::process::ProcessEntry;
using platform::process::walk_to_claude_ancestor;

std::optional<std::uint32_t> walk(std::uint32_t self,
                                  const std::map<std::uint32_t, ProcessEntry>& table) {
    return walk_to_claude_ancestor(self, [&](std::uint32_t pid) -> std::optional<ProcessEntry> {
        const auto it = table.find(pid);
        if (it == table.end()) return std::nullopt;
        return it->second;
    });
}

TEST(ParentWalk, IsClaudeNameIsACaseBlindPrefix) {
    const struct {
        const char* name;
        bool claude;
    } cases[] = {{"claude", true},      {"Claude.EXE", true}, {"claude-code.exe", true},
                 {"CLAUDE_host", true}, {"claud", false},     {"my-claude", false},
                 {"node", false},       {"", false}};
    for (const auto& c : cases)
        EXPECT_EQ(platform::process::is_claude_name(c.name), c.claude) << c.name;
}

TEST(ParentWalk, TableCases) {
    // 10 <- 20 (sh) <- 30 (claude) <- 40 (init-ish)
    const std::map<std::uint32_t, ProcessEntry> chain{
        {10, {20, "zib"}}, {20, {30, "sh"}}, {30, {40, "claude"}}, {40, {0, "init"}}};
    EXPECT_EQ(walk(10, chain), 30u);
    EXPECT_EQ(walk(20, chain), 30u);           // direct parent tested first
    EXPECT_EQ(walk(30, chain), 40u);           // nothing above: the direct parent
    EXPECT_EQ(walk(40, chain), std::nullopt);  // parent 0
    EXPECT_EQ(walk(99, chain), std::nullopt);  // not in the table

    // A parent missing from the table ends the walk at the direct parent.
    EXPECT_EQ(walk(1, {{1, {2, "zib"}}}), 2u);
    // A cycle ends the walk.
    EXPECT_EQ(walk(1, {{1, {2, "zib"}}, {2, {3, "a"}}, {3, {2, "b"}}}), 2u);
    EXPECT_EQ(walk(1, {{1, {1, "zib"}}}), 1u);
}

TEST(ParentWalk, LooksAtMostTenAncestorsUp) {
    // 100 <- 101 <- ... with a claude process as the k-th ancestor.
    for (const int k : {1, 9, 10, 11, 12}) {
        std::map<std::uint32_t, ProcessEntry> table;
        for (int i = 0; i < 20; ++i) table[100u + i] = {101u + i, i == k ? "claude" : "sh"};
        const auto got = walk(100, table);
        if (k <= 10)
            EXPECT_EQ(got, 100u + k) << k;
        else
            EXPECT_EQ(got, 101u) << k;
    }
}

}  // namespace
