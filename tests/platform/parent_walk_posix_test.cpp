// get_parent_pid on POSIX: real chains of processes under claude_host.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "state/perch_record.hpp"
#include "support/test_support.hpp"

namespace {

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
