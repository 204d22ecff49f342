// The context files of a live agent: payload, pulse-log cut, pending sections, amendment,
// saving and the status record, on real files in a fresh state home.
#include "live/context.hpp"

#include <gtest/gtest.h>

#include "state/psyche_status.hpp"
#include "state/zibery.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace live::context;
using namespace state::psyche_status;
using testsupport::contains;
using testsupport::read_file;
using testsupport::write_file;

// The fixture gives a fresh state home and a project used as the working directory, with TZ set to
// UTC0 so that written timestamps end in +00:00.
class ContextFiles : public ::testing::Test {
  protected:
    testsupport::TempHome home;
    testsupport::TempDir project;
    testsupport::ScopedCwd cwd{project.path()};
    testsupport::ScopedTz tz{"UTC0"};

    // The stored context (alpha.md) and the memformat file (alpha-memformat.xml) both live in this
    // folder under the home.
    fs::path tracked() const { return home.home() / "psyches" / "tracked"; }
    void context(const std::string& text) { write_file(tracked() / "alpha.md", text); }
    void memformat(const std::string& text) { write_file(tracked() / "alpha-memformat.xml", text); }
    // drop names the project's .claude/alpha-<kind>.md file that append_pending_sections reads,
    // for kind commune or signoff.
    fs::path drop(const std::string& kind) const {
        return project.path() / ".claude" / ("alpha-" + kind + ".md");
    }
};

// The cut starts at the first line that is exactly a "## Pulse Log" heading, with no indent and in
// this case. Blank lines before it go too, including ones made of Unicode white space, and so does
// the carriage return before their line feed. What is kept ends in one line feed, so a heading on
// the first line leaves just "\n", as the fifth case shows.
TEST(StripPulseLog, CutsFromTheFirstHeadingLine) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"## Status\nrunning\n", "## Status\nrunning\n"},
        {"## Status\nrunning\n\n## Pulse Log (gen3)\npulse 1\npulse 2\n", "## Status\nrunning\n"},
        {"## Status\nrunning\n## Pulse Log (gen1)\n", "## Status\nrunning\n"},
        {"\n## Pending Commune (written 2026-05-15T08:00:00+00:00)\nhello\n## Pulse Log (gen 5)\n"
         "log content\n",
         "\n## Pending Commune (written 2026-05-15T08:00:00+00:00)\nhello\n"},
        {"## Pulse Log (gen 5)\nlog content\n## Pending Commune (written x)\nhello\n", "\n"},
        // Not headings: a leading blank, another case.
        {"a\n ## Pulse Log (gen1)\nb\n", "a\n ## Pulse Log (gen1)\nb\n"},
        {"a\n## pulse log (gen1)\nb\n", "a\n## pulse log (gen1)\nb\n"},
        // Unicode white space and carriage returns before the heading go too.
        {"a\r\n\u00a0\u3000\n## Pulse Log (gen2)\n", "a\n"},
        // The last line without a line feed.
        {"a\n## Pulse Log (gen2)", "a\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_pulse_log(c.in), c.out) << c.in;
}

// The record must be a JSON object with all three fields and no repeated key. The generation must
// be a whole number from 0 to 4294967295; 4294967296, -1, 1.5 and "1" are refused. Extra keys are
// allowed.
TEST(PsycheStatusRecord, ReadsOnlyCompleteWellTypedRecords) {
    const struct {
        std::string json;
        bool ok;
    } cases[] = {
        {R"({"generation":3,"session_name":"a-psyche-3-14-30","last_started":"x"})", true},
        {R"({"last_started":"x","generation":0,"session_name":"","extra":[1]})", true},
        {R"({"generation":4294967295,"session_name":"s","last_started":"x"})", true},
        {R"({"generation":3,"session_name":"s"})", false},
        {R"({"generation":-1,"session_name":"s","last_started":"x"})", false},
        {R"({"generation":4294967296,"session_name":"s","last_started":"x"})", false},
        {R"({"generation":1.5,"session_name":"s","last_started":"x"})", false},
        {R"({"generation":"1","session_name":"s","last_started":"x"})", false},
        {R"({"generation":1,"generation":1,"session_name":"s","last_started":"x"})", false},
        {R"([1])", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(PsycheStatus::parse(c.json).has_value(), c.ok) << c.json;

    // to_json writes the fields in a fixed order with two-space indent and no final line feed, and
    // parse reads that text back as an equal record.
    const PsycheStatus status{7, "a-psyche-7-00-00", "2026-01-01T00:00:00+00:00"};
    EXPECT_EQ(status.to_json(),
              "{\n  \"generation\": 7,\n  \"session_name\": \"a-psyche-7-00-00\",\n"
              "  \"last_started\": \"2026-01-01T00:00:00+00:00\"\n}");
    EXPECT_EQ(PsycheStatus::parse(status.to_json()), status);
}

TEST_F(ContextFiles, StatusRoundTripsThroughItsFile) {
    // A missing status record reads as nothing, and the write that follows goes to
    // status/alpha.json under the home.
    EXPECT_FALSE(read_psyche_status("alpha"));
    EXPECT_TRUE(fs::is_directory(home.home() / "status"));  // created by the read
    ASSERT_TRUE(write_psyche_status("alpha", {3, "alpha-psyche-3-10-00", "t"}));
    EXPECT_EQ(psyche_status_path("alpha"), home.home() / "status" / "alpha.json");
    EXPECT_EQ(read_psyche_status("alpha")->generation, 3u);
    // A record with a field missing, written over the file, reads as nothing again.
    write_file(psyche_status_path("alpha"), R"({"generation":3,"session_name":"s"})");
    EXPECT_FALSE(read_psyche_status("alpha"));
}

TEST_F(ContextFiles, PayloadIsMemformatBlockThenContext) {
    // With neither the context nor the memformat file present there is no payload, but a context
    // that is present and empty gives an empty string.
    EXPECT_FALSE(download_payload("alpha"));
    EXPECT_FALSE(download_payload_for_injection("alpha"));

    context("## Status\nrunning\n");
    EXPECT_EQ(download_payload("alpha"), "## Status\nrunning\n");
    EXPECT_EQ(download_payload_for_injection("alpha"), "## Status\nrunning\n");

    context("");  // present though empty
    EXPECT_EQ(download_payload("alpha"), "");

    fs::remove(tracked() / "alpha.md");
    // An empty memformat file still gives the wrapper lines and the blank line that follows them.
    memformat("");
    EXPECT_EQ(download_payload("alpha"), "<memformat>\n</memformat>\n\n");

    memformat("<m>x</m>\n");
    context("## Status\nrunning\n\n## Pulse Log (gen2)\npulse one\npulse two\n");
    EXPECT_EQ(download_payload("alpha"),
              "<memformat>\n<m>x</m>\n</memformat>\n\n## Status\nrunning\n\n## Pulse Log "
              "(gen2)\npulse one\npulse two\n");
    // The copy for injection carries the same memformat block, and its context is cut at the pulse
    // log.
    EXPECT_EQ(download_payload_for_injection("alpha"),
              "<memformat>\n<m>x</m>\n</memformat>\n\n## Status\nrunning\n");
}

// With both parts unreadable, a folder in the context's place and memformat bytes that are not
// UTF-8, there is no payload at all.
TEST_F(ContextFiles, UnreadablePartsContributeNothing) {
    fs::create_directories(tracked() / "alpha.md");  // a folder of that name
    write_file(tracked() / "alpha-memformat.xml", "bad \xff utf-8");
    EXPECT_FALSE(download_payload("alpha"));
}

// Each fold adds a blank line, a "## Pending <Kind> (written ...)" heading and the body, which
// gets a final line feed if it lacks one. A payload that lacks its own final line feed gets one
// first, as in the last case. The drop file is then removed, and the same section is written into
// the stored context file.
TEST_F(ContextFiles, PendingSectionsFollowThePayloadSeparators) {
    const struct {
        std::string payload, kind, body, expect_prefix;
    } cases[] = {
        {"", "signoff", "signoff only\n", "\n## Pending Signoff (written "},
        {"", "commune", "hello world", "\n## Pending Commune (written "},
        {"<memformat>\nbody\n</memformat>\n\n", "commune", "body\n",
         "<memformat>\nbody\n</memformat>\n\n\n## Pending Commune (written "},
        {"no newline", "commune", "x\n", "no newline\n\n## Pending Commune (written "},
    };
    for (const auto& c : cases) {
        // Removing the tracked folder makes each case start without a context file, so the file
        // holds only that case's section.
        fs::remove_all(tracked());
        write_file(drop(c.kind), c.body);
        std::string payload = c.payload;
        EXPECT_TRUE(append_pending_sections(payload, project.path(), "alpha"));
        EXPECT_TRUE(payload.starts_with(c.expect_prefix)) << payload;
        // A body without a final line feed is compared with one added, so "hello world" should be
        // folded as "hello world\n".
        const std::string body = c.body.ends_with('\n') ? c.body : c.body + "\n";
        EXPECT_TRUE(payload.ends_with(")\n" + body)) << payload;
        EXPECT_FALSE(fs::exists(drop(c.kind)));
        const std::string file = read_file(tracked() / "alpha.md");
        EXPECT_TRUE(contains(file, c.kind == "commune" ? "## Pending Commune (written "
                                                       : "## Pending Signoff (written "));
        EXPECT_TRUE(file.ends_with(body));
        EXPECT_FALSE(contains(file, c.kind == "commune" ? "Pending Signoff" : "Pending Commune"));
    }
}

// The time in the heading comes from the drop file's modification time, not the time of folding,
// and is written in the fixture's UTC.
TEST_F(ContextFiles, PendingSectionCarriesTheDropFilesTime) {
    write_file(drop("commune"), "");
    const auto when = std::chrono::file_clock::from_sys(
        std::chrono::sys_seconds{std::chrono::seconds{1778832000}});  // 2026-05-15T08:00:00Z
    fs::last_write_time(drop("commune"), when);
    std::string payload;
    ASSERT_TRUE(append_pending_sections(payload, project.path(), "alpha"));
    // An empty drop file leaves one empty line after the heading.
    EXPECT_EQ(payload, "\n## Pending Commune (written 2026-05-15T08:00:00+00:00)\n\n");
}

TEST_F(ContextFiles, NoDropFileChangesNothing) {
    std::string payload = "existing payload\n";
    // With no drop file the call returns false, leaves the payload as it was and creates no
    // context file.
    EXPECT_FALSE(append_pending_sections(payload, project.path(), "alpha"));
    EXPECT_EQ(payload, "existing payload\n");
    EXPECT_FALSE(fs::exists(tracked() / "alpha.md"));

    write_file(drop("commune"), "bad \xfe utf-8\n");  // not text: no section, left in place
    EXPECT_FALSE(append_pending_sections(payload, project.path(), "alpha"));
    EXPECT_TRUE(fs::exists(drop("commune")));
}

// download_payload folds both drops into the returned payload and into the stored file. The
// commune section comes first, after the prior content and a blank line, and both drop files are
// removed.
TEST_F(ContextFiles, BothDropsFoldInCommuneFirstAfterThePriorContent) {
    context("# baseline\nprior state\n");
    write_file(drop("commune"), "commune body\n");
    write_file(drop("signoff"), "signoff body\n");
    const auto payload = download_payload("alpha");
    ASSERT_TRUE(payload);
    for (const std::string& text : {*payload, read_file(tracked() / "alpha.md")}) {
        EXPECT_TRUE(text.starts_with("# baseline\nprior state\n\n## Pending Commune")) << text;
        const auto commune = text.find("commune body\n");
        const auto signoff = text.find("## Pending Signoff");
        ASSERT_NE(commune, std::string::npos);
        ASSERT_NE(signoff, std::string::npos);
        EXPECT_LT(commune, signoff);
        EXPECT_TRUE(contains(text, "commune body\n\n## Pending Signoff")) << text;
    }
    EXPECT_FALSE(fs::exists(drop("commune")));
    EXPECT_FALSE(fs::exists(drop("signoff")));
}

// The sections are inserted before the stored pulse log, so the injection copy, which is cut at
// the pulse log, still has them. The next download finds no drop file and returns the same text.
TEST_F(ContextFiles, PendingSectionsStandBeforeThePulseLogAndSurviveTheCut) {
    context("## Status\nrunning\n\n## Pulse Log (gen2)\npulse one\n");
    write_file(drop("commune"), "pending-body\n");
    write_file(drop("signoff"), "last words\n");
    const auto injected = download_payload_for_injection("alpha");
    ASSERT_TRUE(injected);
    EXPECT_TRUE(contains(*injected, "pending-body\n"));
    EXPECT_TRUE(contains(*injected, "last words\n"));
    EXPECT_FALSE(contains(*injected, "Pulse Log"));

    const std::string file = read_file(tracked() / "alpha.md");
    EXPECT_TRUE(file.starts_with("## Status\nrunning\n\n## Pending Commune (written ")) << file;
    EXPECT_TRUE(contains(file, "pending-body\n\n## Pending Signoff (written ")) << file;
    EXPECT_TRUE(file.ends_with(")\nlast words\n\n## Pulse Log (gen2)\npulse one\n")) << file;
    // What the next download reads is the same, with nothing left to fold in.
    EXPECT_EQ(download_payload_for_injection("alpha"), injected);
}

// With a folder in the context file's place the write fails. The call returns false, writes an
// error naming the agent to stderr, leaves the payload empty and keeps the drop file as it was.
TEST_F(ContextFiles, AContextThatCannotBeWrittenKeepsTheDropFile) {
    fs::create_directories(tracked() / "alpha.md");
    write_file(drop("commune"), "keep me\n");
    testing::internal::CaptureStderr();
    std::string payload;
    EXPECT_FALSE(append_pending_sections(payload, project.path(), "alpha"));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(contains(err, "psyche-download: failed to append pending commune for alpha to "))
        << err;
    EXPECT_TRUE(contains(err, "(drop file retained for retry)"));
    EXPECT_EQ(payload, "");
    EXPECT_EQ(read_file(drop("commune")), "keep me\n");
}

// amend_signoff_result trims the note, adds it after a blank line under a "## Post-Signoff
// Amendment (...)" heading, and writes a positive epoch to the commune cursor under zibery/alpha.
TEST_F(ContextFiles, AmendmentGoesBeforeThePulseLogAndMovesTheCursor) {
    fs::create_directories(home.zibery() / "alpha");
    context("# baseline context\nprior state\n");
    ASSERT_TRUE(amend_signoff_result("alpha", "  post-signoff note \n"));
    std::string file = read_file(tracked() / "alpha.md");
    EXPECT_TRUE(file.starts_with("# baseline context\nprior state\n\n## Post-Signoff Amendment ("))
        << file;
    EXPECT_TRUE(file.ends_with(")\npost-signoff note\n"));
    const std::string cursor = read_file(home.zibery() / "alpha" / ".last-commune-epoch");
    EXPECT_GT(std::stoll(cursor), 0);

    context("## Status\nx\n\n## Pulse Log (gen1)\np\n");
    // When the file has a pulse log, the amendment goes in before it, so strip_pulse_log keeps it.
    ASSERT_TRUE(amend_signoff_result("alpha", "second"));
    file = read_file(tracked() / "alpha.md");
    EXPECT_TRUE(file.ends_with(")\nsecond\n\n## Pulse Log (gen1)\np\n")) << file;
    EXPECT_TRUE(contains(strip_pulse_log(file), "second"));
}

// None of the three refusals changes anything: a body of white space only, a missing context file,
// and a context file that is not UTF-8 all leave the file as it was and write no cursor.
TEST_F(ContextFiles, RefusedAmendmentsTouchNothing) {
    fs::create_directories(home.zibery() / "alpha");
    EXPECT_EQ(amend_signoff_result("alpha", " \t\n").error(), "empty amendment body");
    EXPECT_EQ(amend_signoff_result("alpha", "note").error(),
              "NO-CONTEXT:alpha (nothing to amend — no stored context)");
    write_file(tracked() / "alpha.md", "bad \xff\n");
    EXPECT_TRUE(
        amend_signoff_result("alpha", "note").error().starts_with("failed to read context file: "));
    EXPECT_EQ(read_file(tracked() / "alpha.md"), "bad \xff\n");
    EXPECT_FALSE(fs::exists(home.zibery() / "alpha" / ".last-commune-epoch"));
}

// A summary line that begins with exactly two # marks followed by a space, a tab, a carriage
// return or the line's end gets a backslash put before it. Lines with one or three marks, text
// right after the marks, or an indent are kept as they are.
TEST_F(ContextFiles, ASummaryNeverOpensASectionOfItsOwn) {
    const std::string kept = "## Notes\nkeep\n\n## Pulse Log (gen2)\np1\n";
    struct Case {
        std::string summary, status;
    };
    const Case cases[] = {
        {"s\n## Goals\ng", "s\n\\## Goals\ng"},
        {"s\n## Pulse Log (gen 9)\nlog", "s\n\\## Pulse Log (gen 9)\nlog"},
        {"##\nbare", "\\##\nbare"},
        {"s\n##\ttab\n##\r\nend", "s\n\\##\ttab\n\\##\r\nend"},
        // Not headings: other levels and text run on after the marks.
        {"# top\n### sub\n##no-blank\n ## indented", "# top\n### sub\n##no-blank\n ## indented"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.summary);
        // The kept text has no status of its own, so the new status goes at the top, followed by a
        // blank line and then the kept text unchanged.
        const std::string want = "## Status\n" + c.status + "\n\n" + kept;
        // Saving the same summary again changes nothing.
        std::string text = kept;
        // Three rounds check that saving again neither escapes an escaped line a second time nor
        // adds a second status.
        for (int round = 0; round < 3; ++round) {
            text = saved_text(text, c.summary);
            EXPECT_EQ(text, want) << round;
        }
        // The copy a resumed session gets keeps the whole summary and the kept section.
        context(text);
        const auto injected = download_payload_for_injection("alpha");
        ASSERT_TRUE(injected);
        // The escaped "\## Pulse Log" line of the second case must not cut the copy; only the
        // file's own pulse log after Notes does.
        EXPECT_EQ(*injected, "## Status\n" + c.status + "\n\n## Notes\nkeep\n");
    }
    // And the file a save writes.
    context(kept);
    ASSERT_TRUE(save_context("alpha", cases[0].summary));
    EXPECT_EQ(read_file(tracked() / "alpha.md"), "## Status\n" + cases[0].status + "\n\n" + kept);
}

// What a drop file or an amendment brings is its section's own text: a heading line in it is
// escaped as a summary's is, never taken for the file's status or pulse log, and every later
// save keeps it.
TEST_F(ContextFiles, HeadingLinesOfDropsAndAmendmentsStayTheirSectionsText) {
    // Heading lines in the commune and signoff drops and in the amendment must be escaped with a
    // backslash, in both the returned payload and the stored file.
    fs::create_directories(home.zibery() / "alpha");
    context("## Status\nrunning\n\n## Pulse Log (gen2)\np1\n");
    write_file(drop("commune"), "## Progress\nparser fixed\n## Status\nblocked on review\n");
    write_file(drop("signoff"), "##\n## Pulse Log (gen 7)\nafter the heading\n");
    const auto payload = download_payload("alpha");
    ASSERT_TRUE(payload);
    // The amendment is added after the drops have been folded, and its "## Status" line must be
    // escaped as well.
    ASSERT_TRUE(amend_signoff_result("alpha", "late\n## Status\nstill the amendment"));
    const std::string folded = read_file(tracked() / "alpha.md");
    for (const std::string& text : {*payload, folded}) {
        EXPECT_TRUE(
            contains(text, ")\n\\## Progress\nparser fixed\n\\## Status\nblocked on review\n"))
            << text;
        EXPECT_TRUE(contains(text, ")\n\\##\n\\## Pulse Log (gen 7)\nafter the heading\n")) << text;
    }
    EXPECT_TRUE(
        folded.ends_with(")\nlate\n\\## Status\nstill the amendment\n\n## Pulse Log "
                         "(gen2)\np1\n"))
        << folded;
    // The copy a resumed session gets is cut at the file's own pulse log only.
    const auto injected = download_payload_for_injection("alpha");
    ASSERT_TRUE(injected);
    // The injection copy ends with the amendment, because the escaped pulse log heading from the
    // signoff drop does not cut it.
    EXPECT_TRUE(injected->ends_with("still the amendment\n")) << *injected;
    EXPECT_TRUE(contains(*injected, "after the heading\n")) << *injected;

    // Saving replaces the one status the file has, keeps all the rest, and again gives the same.
    const auto at = folded.find("## Status\nrunning\n");
    // The file's own status must be at the very start, so the text expected after a save is the
    // new status plus everything after the old "## Status\nrunning\n".
    ASSERT_EQ(at, 0u);
    const std::string want =
        "## Status\nstatus two\n" + folded.substr(std::string("## Status\nrunning\n").size());
    // Two rounds show that the escaped "\## Status" lines inside the sections are never taken for
    // the file's status.
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(save_context("alpha", "status two"));
        EXPECT_EQ(read_file(tracked() / "alpha.md"), want) << round;
    }
}

// A file an older build wrote took drop text in as it was, heading lines and all: saving
// replaces the file's own status only and keeps what it took in as it stands.
TEST_F(ContextFiles, SavingOverAnOlderFileKeepsWhatItTookIn) {
    // taken holds unescaped heading lines inside a Pending Commune and an amendment section. In
    // the second case a new status is inserted before ## Notes instead of replacing the "##
    // Status" lines in taken, and in the third the leading blank line gives way to the status.
    const std::string taken =
        "## Pending Commune (written 2026-05-15T08:00:00+00:00)\n## Progress\nparser fixed\n"
        "## Status\nblocked on review\n\n\n## Post-Signoff Amendment (x)\n## Status\nlate\n";
    const struct {
        std::string old, saved;
    } cases[] = {
        {"## Status\nold\n\n" + taken + "\n## Pulse Log (gen2)\np1\n",
         "## Status\nnew\n\n" + taken + "\n## Pulse Log (gen2)\np1\n"},
        {"# Agent\n\n## Notes\nn\n\n" + taken,
         "# Agent\n\n## Status\nnew\n\n## Notes\nn\n\n" + taken},
        {"\n" + taken, "## Status\nnew\n\n" + taken},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.old);
        std::string text = c.old;
        for (int round = 0; round < 2; ++round) {
            text = saved_text(text, "new");
            EXPECT_EQ(text, c.saved) << round;
        }
    }
    // And the file a save writes.
    context(cases[0].old);
    ASSERT_TRUE(save_context("alpha", "new"));
    EXPECT_EQ(read_file(tracked() / "alpha.md"), cases[0].saved);
}

// Without a context file the save creates one holding only the status. With one, the trimmed
// summary replaces the old status, which moves up to stand right after the title, before Notes.
TEST_F(ContextFiles, SavingReplacesTheStatusAndKeepsTheRest) {
    ASSERT_TRUE(save_context("alpha", "first summary"));
    EXPECT_EQ(read_file(tracked() / "alpha.md"), "## Status\nfirst summary\n");

    context("# Agent alpha\n\n## Notes\nkeep\n\n## Status\nold\n\n## Pulse Log (gen2)\np1\n");
    ASSERT_TRUE(save_context("alpha", "  new state  "));
    EXPECT_EQ(
        read_file(tracked() / "alpha.md"),
        "# Agent alpha\n\n## Status\nnew state\n\n## Notes\nkeep\n\n## Pulse Log (gen2)\np1\n");

    // Without words nothing is written; without a file that is the no-context token.
    ASSERT_TRUE(save_context("alpha", ""));
    // A save with an empty summary succeeds but leaves the file as it was.
    EXPECT_TRUE(read_file(tracked() / "alpha.md").starts_with("# Agent alpha\n"));
    // For an agent with no context file, a summary of white space only fails with the NO-CONTEXT
    // error.
    EXPECT_EQ(save_context("beta", " ").error(), "NO-CONTEXT:beta (no stored context)");
}

}  // namespace
