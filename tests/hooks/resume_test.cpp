// Session resume over real perch folders: which perches a session is shown, and their blocks.
#include "hooks/resume.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "live/context.hpp"
#include "platform/process.hpp"
#include "state/agent_ids.hpp"
#include "state/zibery.hpp"
#include "support/perch_fixture.hpp"
#include "support/wine.hpp"

namespace fs = std::filesystem;
using perchtest::make_perch;
using perchtest::make_perch_raw;
using testsupport::ScopedCwd;
using testsupport::ScopedEnv;
using testsupport::TempDir;

namespace {

// The test program's parent process stands for this session's Claude Code process; when the parent
// pid cannot be read the value falls back to 0, so perches made with it then record 0 as their
// parent.
std::uint32_t my_claude() { return platform::process::get_parent_pid().value_or(0); }

// A perch without a listener is shown while its session's Claude Code process lives. Under Wine
// the test program has no Windows parent to stand for that process, so there such a perch names
// none (a perch of every session) and is judged by its listener alone.
std::optional<std::uint32_t> claude_of_a_listenerless_perch() {
    // Returning nothing leaves the perch without a parent pid, which the listing test below treats
    // as a perch of every session.
    if (testsupport::under_wine()) return std::nullopt;
    return my_claude();
}
// A perch recording this test's own pid names a running process, which these tests use for a perch
// whose listener is alive.
std::string my_pid() { return std::to_string(::getpid()); }

// Runs the session-resume hook with an empty payload, so no session id comes from the payload, and
// returns everything it printed to standard output.
std::string resume_output() {
    testing::internal::CaptureStdout();
    hooks::resume::run_with_input("");
    return testing::internal::GetCapturedStdout();
}

}  // namespace

// A listener perch that is not in the live state gets only its block, marked live="false", and
// leaves no LIVE_AGENT_IDS.json in the project, unlike the live perch in the next test.
TEST(Resume, ListenerPerchGetsItsBlockAndNoAgentIdsFile) {
    testsupport::TempHome home;
    TempDir project;
    ScopedCwd cwd(project.path());
    // The variable is removed for the test's duration, because when it is set the hook prints
    // nothing, as the end of the listing test shows.
    ScopedEnv skip("ZIB_SKIP_RESUME", std::nullopt);
    make_perch({.id = "lis", .pid = my_pid(), .parent_pid = my_claude()});
    EXPECT_EQ(resume_output(),
              "<zib-active-perch id=\"lis\" live=\"false\">\n"
              "You have an active zib listener running as \"lis\".\n"
              "\n"
              "Key commands:\n"
              "- Messages arrive via Monitor stream EVENT envelope (primary) or as <zib_messages> "
              "XML (PreToolUse hook). Bash + --once fallback also supported. Process and reply "
              "with $ZIB reply.\n"
              "- Send messages: $ZIB deliver <target> lis or $ZIB send <target> lis\n"
              "- List active agents: $ZIB list\n"
              "- Stop listening: /kvr:listen-stop lis\n"
              "\n"
              "DO NOT run /kvr:listen -- your listener is already active.\n"
              "</zib-active-perch>\n");
    EXPECT_FALSE(fs::exists(project.path() / ".claude" / "LIVE_AGENT_IDS.json"));
}

// Two rounds over one perch id: first with its listener running, then rewritten with a pid that is
// a quoted string rather than a number, so no process answers to it and the orphan warning follows
// the same block.
TEST(Resume, LivePerchIsReattachedAndWarnedOnlyWithoutItsListener) {
    testsupport::TempHome home;
    TempDir project;
    ScopedCwd cwd(project.path());
    ScopedEnv skip("ZIB_SKIP_RESUME", std::nullopt);
    make_perch({.id = "me", .state = "live", .pid = my_pid(), .parent_pid = my_claude()});
    const std::string out = resume_output();
    EXPECT_EQ(out, hooks::resume::active_perch_block("me", true));
    EXPECT_NE(out.find("You are Self. Your Psyche (me-psyche) monitors you"), std::string::npos);
    // Reattaching a live perch records it in the project's agent id file: exactly one entry, the
    // perch's id, with last_used left empty.
    const auto ids =
        state::agent_ids::read_from(project.path() / ".claude" / "LIVE_AGENT_IDS.json");
    ASSERT_EQ(ids.ids.size(), 1u);
    EXPECT_EQ(ids.ids[0].id, "me");
    EXPECT_EQ(ids.last_used, "");

    // The same id written again stands in for the first record, so the second run sees only the
    // listenerless version.
    make_perch({.id = "me",
                .state = "live",
                .pid = "\"BUSY\"",
                .parent_pid = claude_of_a_listenerless_perch()});
    EXPECT_EQ(resume_output(),
              hooks::resume::active_perch_block("me", true) + hooks::resume::orphan_warning("me"));
    // The warning carries the exact command that restarts listening for this perch.
    EXPECT_NE(hooks::resume::orphan_warning("me").find("$ZIB poll me listen --live\n"),
              std::string::npos);
}

// Ten perch folders (eleven on POSIX), of which three pass: a-mine (this session), b-anyone (no
// parent, so any session's) and c-not-ready, shown although ready is false. Dropped are other (a
// different parent), dead (no running pid), the four perches in the psyche, spine, touch and
// working states, broken (a record that does not parse) and, on POSIX, the folder whose name holds
// a quote.
TEST(Resume, OnlyPerchesOfThisSessionThatAreAliveAreShown) {
    // Without a Claude process above it, every perch would count as this session's.
    if (testsupport::ran_under_claude_host()) return;
    testsupport::TempHome home;
    TempDir project;
    ScopedCwd cwd(project.path());
    ScopedEnv skip("ZIB_SKIP_RESUME", std::nullopt);
    const auto claude = my_claude();
    make_perch({.id = "a-mine", .pid = my_pid(), .parent_pid = claude});
    make_perch({.id = "b-anyone", .pid = my_pid()});  // no parent_pid: every session's
    make_perch({.id = "c-not-ready", .pid = my_pid(), .ready = false, .parent_pid = claude});
    // Adding one to the parent pid gives a parent that is not this session's Claude process.
    make_perch({.id = "other", .pid = my_pid(), .parent_pid = claude + 1});
    make_perch({.id = "dead", .parent_pid = claude});  // its pid names no process
    make_perch({.id = "me-psyche", .state = "psyche", .pid = my_pid(), .parent_pid = claude});
    make_perch({.id = "sp", .state = "spine", .pid = my_pid(), .parent_pid = claude});
    make_perch({.id = "to", .state = "touch", .pid = my_pid(), .parent_pid = claude});
    make_perch({.id = "me-w1", .state = "working", .pid = my_pid(), .parent_pid = claude});
    make_perch_raw("broken", "{\"zib_id\":");
#ifndef _WIN32
    // A folder whose name is no valid id never reaches a path or an attribute. (A Windows file
    // name cannot hold a double quote.)
    make_perch_raw("bad\"name", perchtest::record_text({.id = "bad\"name", .pid = my_pid()}));
#endif

    std::vector<std::string> ids;
    for (const auto& [id, record] : hooks::resume::session_perches()) ids.push_back(id);
    // The listing order is not asserted here, so the ids are sorted before being compared as a
    // set.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"a-mine", "b-anyone", "c-not-ready"}));

    // Each one gets its own blocks, in listing order.
    std::string want;
    // The expected output is built in whatever order session_perches yields, each non-live perch
    // contributing its live="false" block and nothing else.
    for (const auto& [id, record] : hooks::resume::session_perches())
        want += hooks::resume::active_perch_block(id, false);
    EXPECT_EQ(resume_output(), want);

    // Setting the variable to "1" silences the hook completely, even with three showable perches
    // present.
    ScopedEnv skip_now("ZIB_SKIP_RESUME", "1");
    EXPECT_EQ(resume_output(), "");
}

// The hook's standard output must be a single JSON line: the only newline is the final character,
// so every newline of the context is escaped inside the JSON string.
TEST(Resume, ReorientationIsOneHookOutputLineHoldingThePerchBlocks) {
    testsupport::TempHome home;
    make_perch({.id = "me", .state = "live", .pid = "\"BUSY\""});
    testing::internal::CaptureStdout();
    hooks::resume::inject_reorientation("me", true);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(out.ends_with("}\n"));
    // Finding the first newline at the last position proves no raw newline appears earlier in the
    // line.
    EXPECT_EQ(out.find('\n'), out.size() - 1);
    const auto json = nlohmann::json::parse(out);
    EXPECT_EQ(json["hookSpecificOutput"]["hookEventName"], "SessionStart");
    const std::string ctx = json["hookSpecificOutput"]["additionalContext"];
    EXPECT_TRUE(ctx.starts_with("<vantage-reorientation id=\"me\" live=\"true\">\n")) << ctx;
    // The live perch has no listener, so the context ends with the orphan warning right before the
    // closing wrapper tag.
    EXPECT_TRUE(ctx.ends_with("</zib_orphan_warning>\n</vantage-reorientation>")) << ctx;
    EXPECT_NE(ctx.find(hooks::resume::active_perch_block("me", true)), std::string::npos);

    // No perch named lis is made in this home; the returned text still carries the live="false"
    // wrapper and the listener's block.
    const std::string listener = hooks::resume::reorientation_context("lis", false);
    EXPECT_TRUE(listener.starts_with("<vantage-reorientation id=\"lis\" live=\"false\">\n"));
    EXPECT_NE(listener.find(hooks::resume::active_perch_block("lis", false)), std::string::npos);
}

// Stored context is looked up as <psyche_dir>/<id>.md; without that file no psyche-context element
// appears at all.
TEST(Resume, LivePerchWithStoredContextGetsItWithoutThePulseLog) {
    testsupport::TempHome home;
    TempDir project;
    ScopedCwd cwd(project.path());
    ScopedEnv skip("ZIB_SKIP_RESUME", std::nullopt);
    make_perch({.id = "me", .state = "live", .pid = my_pid(), .parent_pid = my_claude()});
    EXPECT_EQ(resume_output().find("<psyche-context"), std::string::npos);

    testsupport::write_file(state::zibery::psyche_dir() / "me.md", "## Status\nrunning\n\n");
    // Trailing line feeds of the stored text are dropped: "## Status\nrunning\n\n" is wrapped as
    // "## Status\nrunning" directly before the closing tag.
    EXPECT_EQ(resume_output(),
              hooks::resume::active_perch_block("me", true) +
                  "<psyche-context id=\"me\">\n## Status\nrunning</psyche-context>\n");
}

// Both perches lack a listener, so each gets a block, a warning and a stored context. The
// many-line context grows to at least 43 × 1024 = 44032 bytes and the single line holds 15000
// two-byte characters, 30000 bytes; the output must still fit HOST_OUTPUT_BUDGET while each
// context keeps a fair share.
TEST(Resume, StoredContextsAreCutToTheHostsLimitKeepingBlocksAndWarningsWhole) {
    testsupport::TempHome home;
    TempDir project;
    ScopedCwd cwd(project.path());
    ScopedEnv skip("ZIB_SKIP_RESUME", std::nullopt);
    // Two live perches without a listener: one context of many lines, one of a single line of
    // two-byte characters; together far over what the host shows.
    std::string lines = "## Status\n";
    for (int i = 0; lines.size() < 43 * 1024; ++i)
        lines += fmt::format("note {} of the goals\n", i);
    const std::string one_line(30 * 1024, 'x');
    std::string wide;
    for (int i = 0; i < 15000; ++i) wide += "\xc3\xa9";
    make_perch({.id = "a-lines",
                .state = "live",
                .pid = "\"BUSY\"",
                .parent_pid = claude_of_a_listenerless_perch()});
    make_perch({.id = "b-wide",
                .state = "live",
                .pid = "\"BUSY\"",
                .parent_pid = claude_of_a_listenerless_perch()});
    testsupport::write_file(state::zibery::psyche_dir() / "a-lines.md", lines);
    testsupport::write_file(state::zibery::psyche_dir() / "b-wide.md", wide);

    struct Case {
        std::string name;
        std::string out;
    };
    // The reorientation covers only a-lines, which is why b-wide is skipped for that case below.
    const std::string reoriented = hooks::resume::reorientation_context("a-lines", true);
    for (const auto& c : {Case{"resume", resume_output()}, Case{"re-orientation", reoriented}}) {
        SCOPED_TRACE(c.name);
        EXPECT_LE(c.out.size(), hooks::resume::HOST_OUTPUT_BUDGET);
        // Valid UTF-8 after cutting shows the single-line context was not cut through the middle
        // of a two-byte character.
        EXPECT_TRUE(base::utf8::valid(c.out));
        for (const std::string id : {"a-lines", "b-wide"}) {
            if (c.name == "re-orientation" && id == "b-wide") continue;
            const std::string text = id == "a-lines" ? lines : wide;
            const std::string open = "<psyche-context id=\"" + id + "\">\n";
            const auto at = c.out.find(open);
            ASSERT_NE(at, std::string::npos);
            const auto end = c.out.find("</psyche-context>\n", at);
            ASSERT_NE(end, std::string::npos);
            // kept is the text between this perch's opening context tag and its closing tag.
            const std::string kept = c.out.substr(at + open.size(), end - at - open.size());
            // The start of the context, a cut at a line's end (or between characters), and the
            // file that holds the whole of it.
            const auto pointer = kept.rfind("\n[The context is cut here");
            ASSERT_NE(pointer, std::string::npos) << kept.substr(kept.size() - 200);
            // A share above 1000 bytes guards against one large context taking the whole budget
            // and leaving the other with almost nothing.
            EXPECT_GT(pointer, 1000u) << "each context gets a fair share";
            // What precedes the marker is an exact prefix of the stored file, so the text is only
            // cut, never rewritten.
            EXPECT_TRUE(text.starts_with(kept.substr(0, pointer)));
            if (id == "a-lines") {
                // For the many-line context the original byte at the cut position is a line feed,
                // so the cut falls at a line's end.
                EXPECT_EQ(text[pointer], '\n');
            }
            // The file path must come after the cut marker, so the model is told where to read the
            // rest.
            EXPECT_NE(kept.find(live::context::context_file(id).string(), pointer),
                      std::string::npos);
            // The blocks and the warnings are whole.
            EXPECT_NE(c.out.find(hooks::resume::active_perch_block(id, true)), std::string::npos);
            EXPECT_NE(c.out.find(hooks::resume::orphan_warning(id)), std::string::npos);
        }
    }
    // Cutting must leave the wrapper intact: the reorientation still ends with the warning and the
    // closing tag.
    EXPECT_TRUE(reoriented.ends_with("</zib_orphan_warning>\n</vantage-reorientation>"));

    // A context that fits is passed whole, as before.
    testsupport::write_file(state::zibery::psyche_dir() / "b-wide.md", "## Status\nshort\n");
    EXPECT_NE(
        resume_output().find("<psyche-context id=\"b-wide\">\n## Status\nshort</psyche-context>\n"),
        std::string::npos);
}
