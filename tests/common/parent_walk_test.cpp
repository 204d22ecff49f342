// The walk towards the Claude Code process: pure cases on a made-up table, then real chains of
// processes under claude_host.
#include "common/parent_walk.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <map>

#include "common/types.hpp"
#include "support/test_support.hpp"

namespace {

using common::types::ProcessEntry;
using common::types::walk_to_claude_ancestor;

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
        EXPECT_EQ(common::types::is_claude_name(c.name), c.claude) << c.name;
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

// Wraps `inner` in `levels` shells that run it as a child (never exec it), so each level is a
// process of its own. The outermost shell first prints its parent's pid as "host=N".
std::vector<std::string> under_shells(int levels, std::vector<std::string> inner) {
    for (int i = 0; i < levels; ++i) {
        const bool outermost = i + 1 == levels;
        std::vector<std::string> wrapped{
            "/bin/sh", "-c", outermost ? "echo host=$PPID; \"$@\"; exit $?" : "\"$@\"; exit $?",
            "sh"};
        wrapped.insert(wrapped.end(), inner.begin(), inner.end());
        inner = std::move(wrapped);
    }
    return inner;
}

struct ProbeResult {
    long host = -1;
    long parent = -1;  // -1 for "none"
    long direct = -1;
};

ProbeResult run_probe(const std::vector<std::string>& argv) {
    const auto r = testsupport::run(argv);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    ProbeResult p;
    char parent[32] = {0};
    if (std::sscanf(r.out.c_str(), "host=%ld parent=%31s direct=%ld", &p.host, parent, &p.direct) !=
        3)
        ADD_FAILURE() << "probe output: " << r.out;
    if (std::string(parent) != "none") p.parent = std::atol(parent);
    return p;
}

TEST(GetParentPid, FindsClaudeHostAboveAShell) {
    const auto p = run_probe([] {
        auto v = under_shells(1, {PARENT_PROBE_BINARY});
        v.insert(v.begin(), CLAUDE_HOST_BINARY);
        return v;
    }());
    EXPECT_GT(p.host, 0);
    EXPECT_EQ(p.parent, p.host);
    EXPECT_NE(p.direct, p.host);
}

TEST(GetParentPid, TenthAncestorIsFoundEleventhIsNot) {
    // Nine shells: claude_host is the tenth ancestor.
    auto nine = under_shells(9, {PARENT_PROBE_BINARY});
    nine.insert(nine.begin(), CLAUDE_HOST_BINARY);
    const auto found = run_probe(nine);
    EXPECT_EQ(found.parent, found.host);

    // Ten shells: no claude ancestor within reach, so the direct parent, whatever runs the tests.
    auto ten = under_shells(10, {PARENT_PROBE_BINARY});
    ten.insert(ten.begin(), CLAUDE_HOST_BINARY);
    const auto beyond = run_probe(ten);
    EXPECT_NE(beyond.parent, beyond.host);
    EXPECT_EQ(beyond.parent, beyond.direct);
}

TEST(GetParentPid, NamesWithBlanksAndParenthesesAreReadWhole) {
    testsupport::TempDir dir;
    // A non-claude host whose name would break a parser reading up to the first ')'.
    const auto odd = dir.path() / "a) 1 2 (b";
    std::filesystem::create_symlink(CLAUDE_HOST_BINARY, odd);
    auto through_odd = under_shells(1, {odd.string(), PARENT_PROBE_BINARY});
    through_odd.insert(through_odd.begin(), CLAUDE_HOST_BINARY);
    const auto p = run_probe(through_odd);
    EXPECT_EQ(p.parent, p.host);

    // An upper-case claude name with the same trouble is itself the match.
    const auto odd_claude = dir.path() / "Claude) 5 (x";
    std::filesystem::create_symlink(CLAUDE_HOST_BINARY, odd_claude);
    auto under_odd_claude = under_shells(1, {PARENT_PROBE_BINARY});
    under_odd_claude.insert(under_odd_claude.begin(), odd_claude.string());
    const auto q = run_probe(under_odd_claude);
    EXPECT_EQ(q.parent, q.host);
}

}  // namespace
