// Reading words against the grammar: what parses to what, and what is refused with which report.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "support/platform_skip.hpp"

namespace {

using Words = std::vector<std::string>;
using Kind = cli::ParseOutcome::Kind;

std::expected<cli::Cli, cli::ParseOutcome> parse(Words words) {
    words.insert(words.begin(), "zib");
    return cli::Cli::parse_words(words);
}

std::string joined(const Words& words) {
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : " ") + ("'" + w + "'");
    return out;
}

// The parsed command's diagnostic form, or the display text prefixed by its kind.
std::string parsed(const Words& words) {
    auto r = parse(words);
    if (!r) return "NOT A COMMAND: " + r.error().text;
    if (!r->command) return "NO COMMAND";
    return cli::to_debug_string(*r->command);
}

struct Case {
    Words words;
    std::string expected;  // diagnostic form of the parsed command
};

void expect_all(const std::vector<Case>& cases) {
    for (const Case& c : cases) EXPECT_EQ(parsed(c.words), c.expected) << joined(c.words);
}

cli::ParseOutcome refused(const Words& words) {
    auto r = parse(words);
    if (r) {
        ADD_FAILURE() << joined(words) << " parsed as "
                      << (r->command ? cli::to_debug_string(*r->command) : "nothing");
        return {};
    }
    return r.error();
}

TEST(Parse, DefaultsFlagsAndOptionalsOfEveryShape) {
    expect_all({
        {{"poll", "me"},
         "Poll(id=\"me\", mode=\"listen\", setup=false, live=false, psyche=false, timeout=500, "
         "session_id=none, pulse_interval=none, once=false)"},
        {{"poll", "--once", "me", "--timeout", "10", "stream", "--setup", "--live", "--psyche",
          "--session-id", "abc", "--pulse-interval", "0"},
         "Poll(id=\"me\", mode=\"stream\", setup=true, live=true, psyche=true, timeout=10, "
         "session_id=\"abc\", pulse_interval=0, once=true)"},
        {{"poll", "me", "--timeout=7", "--session-id="},
         "Poll(id=\"me\", mode=\"listen\", setup=false, live=false, psyche=false, timeout=7, "
         "session_id=\"\", pulse_interval=none, once=false)"},
        {{"setup", "me"}, "Setup(id=\"me\", mode=\"listen\")"},
        {{"setup", "me", "capsule"}, "Setup(id=\"me\", mode=\"capsule\")"},
        {{"send", "x"}, "Send(target=\"x\", from=none, reply_to=none, deferred=false)"},
        {{"send", "x", "me", "--reply-to", "y", "--deferred"},
         "Send(target=\"x\", from=\"me\", reply_to=\"y\", deferred=true)"},
        {{"ring", "x", "me"}, "Ring(target=\"x\", from=\"me\")"},
        {{"whoami"}, "Whoami"},
        {{"stop"}, "Stop(id=none, all=false)"},
        {{"stop", "x", "--all"}, "Stop(id=\"x\", all=true)"},
        {{"cleanup-session", "s"}, "CleanupSession(session_id=\"s\")"},
        {{"reboot"}, "Reboot(id=none)"},
        {{"signoff", "a", "yes"}, "Signoff(id=\"a\", has_psyche=\"yes\")"},
        {{"stash", "a"}, "Stash(id=\"a\", has_psyche=none)"},
        {{"reply", "s", "me"}, "Reply(sender=\"s\", my_id=\"me\")"},
        {{"version-remind", "1.10.9"}, "VersionRemind(old=\"1.10.9\")"},
        {{"list-working"}, "ListWorking(self_id=none)"},
        {{"_spine-wrapper", "s", "t"}, "SpineWrapper(spine_id=\"s\", touch_id=\"t\")"},
        {{"_touch-wrapper", "s", "t"}, "TouchWrapper(spine_id=\"s\", touch_id=\"t\")"},
        {{"doctor", "--fix"}, "Doctor(fix=true)"},
        {{"qrt-setup"}, "QrtSetup"},
        {{"session-resume"}, "SessionResume"},
        {{"plugin-session-start"}, "PluginSessionStart"},
        {{"hook-subagent-start"}, "HookSubagentStart"},
        {{"hook-subagent-stop"}, "HookSubagentStop"},
        {{"hook-check"}, "HookCheck"},
        {{"hook-idle"}, "HookIdle"},
        {{"hook-prompt"}, "HookPrompt"},
        {{"hook-session-end"}, "HookSessionEnd"},
        // Text is kept exactly as typed: empty, a lone "-", spaces, non-ASCII.
        {{"send", ""}, "Send(target=\"\", from=none, reply_to=none, deferred=false)"},
        {{"send", "-", "a b"}, "Send(target=\"-\", from=\"a b\", reply_to=none, deferred=false)"},
        {{"send", "\xC3\xA9t\xC3\xA9"},
         "Send(target=\"\xC3\xA9t\xC3\xA9\", from=none, reply_to=none, deferred=false)"},
    });
}

TEST(Parse, LiveSubcommands) {
    expect_all({
        {{"live", "start", "a"}, "Live(command=Start(id=\"a\", period=none))"},
        {{"live", "start", "a", "--period", "60"}, "Live(command=Start(id=\"a\", period=60))"},
        {{"live", "stop", "a", "--all"}, "Live(command=Stop(id=\"a\", all=true))"},
        {{"live", "list", "--offline", "--here"},
         "Live(command=List(all=false, offline=true, here=true))"},
        {{"live", "commune"}, "Live(command=Commune(self_id=none))"},
        {{"live", "pulse-wait", "30"}, "Live(command=PulseWait(seconds=30))"},
        {{"live", "list-psyches"}, "Live(command=ListPsyches)"},
        {{"live", "psyche-download", "a"}, "Live(command=PsycheDownload(self_id=\"a\"))"},
        {{"live", "clear-psyche"}, "Live(command=ClearPsyche(self_id=none))"},
        {{"live", "revive", "a"}, "Live(command=Revive(id=\"a\", period=none))"},
        {{"live", "boot-spine", "a"}, "Live(command=BootSpine(id=\"a\"))"},
        {{"live", "fork", "a", "b"}, "Live(command=Fork(src=\"a\", new_id=\"b\", period=none))"},
        {{"live", "fork", "a", "b", "--period", "120"},
         "Live(command=Fork(src=\"a\", new_id=\"b\", period=120))"},
        {{"live", "pick-spec"}, "Live(command=PickSpec(resolve=none))"},
        {{"live", "pick-spec", "--resolve", "bob"}, "Live(command=PickSpec(resolve=\"bob\"))"},
        // -m is the one short form; it reads like --message.
        {{"live", "signoff", "a", "yes", "-m", "bye now"},
         "Live(command=Signoff(id=\"a\", has_psyche=\"yes\", message=\"bye now\"))"},
        {{"live", "signoff", "a", "--message", "bye"},
         "Live(command=Signoff(id=\"a\", has_psyche=none, message=\"bye\"))"},
        {{"live", "signoff", "-m", "bye", "a"},
         "Live(command=Signoff(id=\"a\", has_psyche=none, message=\"bye\"))"},
        {{"live", "signoff", "a", "--message=-dash"},
         "Live(command=Signoff(id=\"a\", has_psyche=none, message=\"-dash\"))"},
    });
}

// Once a trailing list has its first word, every later word is one more value.
TEST(Parse, TrailingLists) {
    expect_all({
        {{"new-alarm", "test-id", "+30m", "--message-file", "/tmp/x.txt"},
         "NewAlarm(self_id=\"test-id\", time_spec=\"+30m\", message_file=\"/tmp/x.txt\", "
         "message=[])"},
        {{"new-alarm", "test-id", "+1h", "reminder", "body"},
         "NewAlarm(self_id=\"test-id\", time_spec=\"+1h\", message_file=none, "
         "message=[\"reminder\", \"body\"])"},
        {{"new-alarm", "test-id", "+1h", "hi", "--message-file", "x"},
         "NewAlarm(self_id=\"test-id\", time_spec=\"+1h\", message_file=none, "
         "message=[\"hi\", \"--message-file\", \"x\"])"},
        {{"new-alarm", "test-id", "+1h"},
         "NewAlarm(self_id=\"test-id\", time_spec=\"+1h\", message_file=none, message=[])"},
        {{"new-alarm", "id", "+1h", "--", "hello", "world"},
         "NewAlarm(self_id=\"id\", time_spec=\"+1h\", message_file=none, "
         "message=[\"hello\", \"world\"])"},
        {{"new-alarm", "id", "+1h", "--", "-x", "--all"},
         "NewAlarm(self_id=\"id\", time_spec=\"+1h\", message_file=none, "
         "message=[\"-x\", \"--all\"])"},
        {{"new-alarm", "id", "+1h", "hi", "--", "x", "-h"},
         "NewAlarm(self_id=\"id\", time_spec=\"+1h\", message_file=none, "
         "message=[\"hi\", \"--\", \"x\", \"-h\"])"},
        {{"new-alarm", "--message-file", "f", "id", "+1h", "hi"},
         "NewAlarm(self_id=\"id\", time_spec=\"+1h\", message_file=\"f\", message=[\"hi\"])"},
        {{"live", "context-save", "a", "done", "--all", "x"},
         "Live(command=ContextSave(self_id=\"a\", summary=[\"done\", \"--all\", \"x\"]))"},
        {{"live", "context-save", "a"}, "Live(command=ContextSave(self_id=\"a\", summary=[]))"},
        {{"live", "amend-signoff", "a", "note", "-m", "x"},
         "Live(command=AmendSignoff(self_id=\"a\", message=[\"note\", \"-m\", \"x\"]))"},
        {{"live", "amend-signoff", "a", "--", "--all"},
         "Live(command=AmendSignoff(self_id=\"a\", message=[\"--all\"]))"},
    });
    // The first word of a list is still read as an option when it begins with "-".
    for (const Words& w : std::vector<Words>{{"live", "amend-signoff", "a", "--all"},
                                             {"live", "context-save", "a", "-x", "y"},
                                             {"new-alarm", "id", "+1h", "--bogus", "y"}}) {
        EXPECT_EQ(refused(w).kind, Kind::UsageError) << joined(w);
    }
}

// A word of 2+ chars beginning with "-" is never a value, until "--".
TEST(Parse, DoubleDashEndsOptions) {
    expect_all({
        {{"send", "--", "-weird"},
         "Send(target=\"-weird\", from=none, reply_to=none, deferred=false)"},
        {{"poll", "--", "me", "--once"},
         "Poll(id=\"me\", mode=\"--once\", setup=false, live=false, psyche=false, timeout=500, "
         "session_id=none, pulse_interval=none, once=false)"},
        {{"send", "x", "--", "--"},
         "Send(target=\"x\", from=\"--\", reply_to=none, deferred=false)"},
        {{"poll", "help"},  // `help` is a command only where commands stand
         "Poll(id=\"help\", mode=\"listen\", setup=false, live=false, psyche=false, timeout=500, "
         "session_id=none, pulse_interval=none, once=false)"},
    });
    struct Refused {
        Words words;
        std::string says;
    };
    for (const Refused& r : std::vector<Refused>{
             {{"send", "-x"}, "unexpected argument '-x' found"},
             {{"send", "x", "--deferred=yes"}, "unexpected value 'yes' for '--deferred'"},
             {{"poll", "me", "--session-id", "--once"},
              "a value is required for '--session-id <SESSION_ID>'"},
             {{"poll", "me", "--session-id", "--"}, "a value is required for '--session-id"},
             {{"poll", "me", "--session-id"}, "a value is required for '--session-id"},
             {{"live", "signoff", "a", "-m"}, "a value is required for '--message <MESSAGE>'"},
             {{"live", "signoff", "a", "-m", "-x"}, "a value is required for '--message"},
             {{"live", "signoff", "a", "-mbye"}, "unexpected argument '-mbye' found"},
             {{"poll", "me", "--", "x", "extra"}, "unexpected argument 'extra' found"},
             {{"poll", "me", "--once", "--once"}, "'--once' cannot be used more than once"},
             {{"poll", "me", "--timeout", "1", "--timeout=2"},
              "'--timeout <TIMEOUT>' cannot be used more than once"},
         }) {
        const cli::ParseOutcome out = refused(r.words);
        EXPECT_EQ(out.kind, Kind::UsageError) << joined(r.words);
        EXPECT_NE(out.text.find(r.says), std::string::npos) << out.text;
    }
    // A value that begins with "-" is told how to get through.
    EXPECT_NE(refused({"live", "signoff", "a", "-m", "-x"}).text.find("'--message=-x'"),
              std::string::npos);
    EXPECT_NE(refused({"send", "-x"}).text.find("use '-- -x'"), std::string::npos);
}

// Numbers: digits only, within the type's range; nothing else reads as a number.
TEST(Parse, StrictUnsignedIntegers) {
    struct Row {
        Words words;
        std::string expected;  // empty: refused
    };
    const std::string u64max = "18446744073709551615";
    const std::vector<Row> rows = {
        {{"_psyche-wrapper", "a", "60", "4294967295", "s"},
         "PsycheWrapper(self_id=\"a\", period=60, gen=4294967295, session_name=\"s\")"},
        {{"_psyche-wrapper", "a", u64max, "0", "s"},
         "PsycheWrapper(self_id=\"a\", period=" + u64max + ", gen=0, session_name=\"s\")"},
        {{"_psyche-wrapper", "a", "007", "010", "s"},
         "PsycheWrapper(self_id=\"a\", period=7, gen=10, session_name=\"s\")"},
        {{"_psyche-wrapper", "a", "60", "4294967296", "s"}, ""},
        {{"_psyche-wrapper", "a", "60", "-1", "s"}, ""},
        {{"_psyche-wrapper", "a", "18446744073709551616", "1", "s"}, ""},
        {{"_psyche-wrapper", "a", "99999999999999999999999", "1", "s"}, ""},
        {{"_psyche-wrapper", "a", "", "1", "s"}, ""},
        {{"_psyche-wrapper", "a", "0x10", "1", "s"}, ""},
        {{"_psyche-wrapper", "a", "+5", "1", "s"}, ""},
        {{"_psyche-wrapper", "a", " 5", "1", "s"}, ""},
        {{"_psyche-wrapper", "a", "1e3", "1", "s"}, ""},
        {{"_psyche-wrapper", "a", "5.0", "1", "s"}, ""},
        {{"_psyche-wrapper", "a", "\xEF\xBC\x95", "1", "s"}, ""},  // a full-width digit
        {{"_psyche-wrapper", "a", "--", "-1", "1", "s"}, ""},
        {{"poll", "me", "--timeout", u64max},
         "Poll(id=\"me\", mode=\"listen\", setup=false, live=false, psyche=false, timeout=" +
             u64max + ", session_id=none, pulse_interval=none, once=false)"},
        {{"poll", "me", "--timeout", "18446744073709551616"}, ""},
        {{"poll", "me", "--timeout=-1"}, ""},
        {{"poll", "me", "--timeout="}, ""},
        {{"poll", "me", "--pulse-interval", "soon"}, ""},
        {{"live", "pulse-wait", u64max}, "Live(command=PulseWait(seconds=" + u64max + "))"},
        {{"live", "pulse-wait", "-1"}, ""},
        {{"live", "pulse-wait", "soon"}, ""},
        {{"live", "start", "a", "--period", "-5"}, ""},
        {{"live", "fork", "a", "b", "--period", "1.5"}, ""},
    };
    for (const Row& row : rows) {
        if (!row.expected.empty()) {
            EXPECT_EQ(parsed(row.words), row.expected) << joined(row.words);
        } else {
            EXPECT_EQ(refused(row.words).kind, Kind::UsageError) << joined(row.words);
        }
    }
    const std::string text = refused({"_psyche-wrapper", "a", "60", "4294967296", "s"}).text;
    EXPECT_NE(text.find("invalid value '4294967296' for '<GEN>'"), std::string::npos) << text;
    EXPECT_NE(text.find("4294967295"), std::string::npos) << text;
}

// Only --offline with --all conflicts, in either order, at both levels.
TEST(Parse, Conflicts) {
    for (const Words& w : std::vector<Words>{{"list", "--all", "--offline"},
                                             {"list", "--offline", "--all"},
                                             {"live", "list", "--offline", "--all"},
                                             {"live", "list", "--all", "--here", "--offline"}}) {
        const cli::ParseOutcome out = refused(w);
        EXPECT_EQ(out.kind, Kind::UsageError) << joined(w);
        EXPECT_NE(out.text.find("cannot be used with"), std::string::npos) << out.text;
    }
    expect_all({
        {{"list", "--offline", "--here"}, "List(all=false, offline=true, here=true)"},
        {{"list", "--all", "--here"}, "List(all=true, offline=false, here=true)"},
        {{"list"}, "List(all=false, offline=false, here=false)"},
        {{"live", "list", "--all"}, "Live(command=List(all=true, offline=false, here=false))"},
    });
}

TEST(Parse, HiddenAliasesYieldTheirCommand) {
    EXPECT_EQ(parsed({"deliver", "x"}), parsed({"send", "x"}));
    EXPECT_EQ(parsed({"deliver", "x", "me", "--deferred"}),
              parsed({"send", "x", "me", "--deferred"}));
    EXPECT_EQ(parsed({"ask", "x"}), parsed({"ring", "x"}));
    EXPECT_EQ(parsed({"ask", "x"}), "Ring(target=\"x\", from=none)");
    // An alias's help is its command's help.
    EXPECT_EQ(refused({"deliver", "-h"}).text, refused({"send", "--help"}).text);
    EXPECT_EQ(refused({"help", "ask"}).text, refused({"ring", "-h"}).text);
}

// The first word must be a command, an alias, `help`, -h/--help or -V/--version.
TEST(Parse, CommandWordsMatchExactly) {
    for (const Words& w : std::vector<Words>{
             {"pol", "x"},
             {"POLL", "x"},
             {"Send", "x"},
             {"sen", "x"},
             {"-x"},
             {"--bogus"},
             {"--", "poll", "x"},
             {"live", "timed-pulse", "test-id", "+1h", "body"},
             {"live", "START", "a"},
             {"live", "--bogus"},
             {"live", "-V"},
             {"live", "--version"},
             {"poll", "me", "--version"},
             {"poll", "me", "-V"},
             {"help", "nope"},
             {"help", "poll", "extra"},
             {"help", "--bogus"},
             {"live", "help", "nope"},
             {"help", "live", "nope"},
         }) {
        const cli::ParseOutcome out = refused(w);
        EXPECT_EQ(out.kind, Kind::UsageError) << joined(w);
        EXPECT_EQ(out.exit_status(), 64);
        EXPECT_TRUE(out.to_stderr());
    }
}

TEST(Parse, MissingAndLeftOverWordsNameTheArgument) {
    struct Row {
        Words words;
        std::vector<std::string> says;
    };
    for (const Row& r : std::vector<Row>{
             {{"version-remind"},
              {"required arguments were not provided", "<OLD>", "Usage: zib version-remind <OLD>"}},
             {{"_echo-commune", "--force", "uuid"},
              {"<SELF_ID>", "<PSYCHE_ID>",
               "Usage: zib _echo-commune [OPTIONS] <SESSION_UUID> <SELF_ID> <PSYCHE_ID>"}},
             {{"new-alarm", "id", "--message-file", "f"}, {"<TIME_SPEC>"}},
             {{"live", "start"}, {"<ID>", "Usage: zib live start [OPTIONS] <ID>"}},
             {{"live", "fork", "a"}, {"<NEW_ID>"}},
             {{"live", "pulse-wait"}, {"<SECONDS>"}},
             {{"whoami", "extra"}, {"unexpected argument 'extra' found", "Usage: zib whoami"}},
             {{"send", "a", "b", "c"}, {"unexpected argument 'c' found"}},
             {{"live", "commune", "a", "b"}, {"unexpected argument 'b' found"}},
             {{"live", "psyche-download", "a", "b"}, {"unexpected argument 'b' found"}},
             {{"live", "clear-psyche", "a", "b"}, {"unexpected argument 'b' found"}},
             {{"poll", "me", "--bogus"}, {"unexpected argument '--bogus' found"}},
             {{"live", "signoff", "a", "-x"}, {"unexpected argument '-x' found"}},
         }) {
        const cli::ParseOutcome out = refused(r.words);
        EXPECT_EQ(out.kind, Kind::UsageError) << joined(r.words);
        for (const std::string& s : r.says)
            EXPECT_NE(out.text.find(s), std::string::npos) << out.text;
        EXPECT_TRUE(out.text.starts_with("error: ")) << out.text;
        EXPECT_TRUE(out.text.ends_with("--help'.\n")) << out.text;
    }
}

TEST(Parse, SuggestionsForNearMisses) {
    struct Row {
        Words words;
        std::string tip;  // empty: no suggestion
    };
    for (const Row& r : std::vector<Row>{
             {{"pol", "x"}, "a similar command exists: 'poll'"},
             {{"POLL", "x"}, "a similar command exists: 'poll'"},
             {{"sned", "x"}, "a similar command exists: 'send'"},
             {{"whoam"}, "a similar command exists: 'whoami'"},
             {{"cleanup"}, "a similar command exists: 'cleanup-session'"},
             {{"--verison"}, "a similar argument exists: '--version'"},
             {{"poll", "me", "--onse"}, "a similar argument exists: '--once'"},
             {{"poll", "me", "--timout=5"}, "a similar argument exists: '--timeout'"},
             {{"list", "--offlne"}, "a similar argument exists: '--offline'"},
             {{"live", "strat", "a"}, "a similar command exists: 'start'"},
             // A long name typed with one dash; "-message" is never "-m" glued to "essage".
             {{"live", "signoff", "a", "-message", "bye"},
              "a similar argument exists: '--message'"},
             {{"poll", "me", "-once"}, "a similar argument exists: '--once'"},
             {{"live", "pick-spec", "--reslove", "x"}, "a similar argument exists: '--resolve'"},
             {{"live", "timed-pulse", "a"}, ""},
             {{"xyzzy"}, ""},
             // Hidden commands are never offered.
             {{"_psyche-wraper", "a"}, ""},
             {{"hook-idel"}, ""},
         }) {
        const cli::ParseOutcome out = refused(r.words);
        if (r.tip.empty()) {
            EXPECT_EQ(out.text.find("similar"), std::string::npos) << out.text;
        } else {
            EXPECT_NE(out.text.find("tip: " + r.tip + "\n"), std::string::npos) << out.text;
        }
    }
    EXPECT_NE(refused({"pol", "x"}).text.find("unrecognized command 'pol'"), std::string::npos);
}

TEST(Parse, HelpAndVersionDisplays) {
    const cli::Command root = cli::Cli::command_tree();
    struct Row {
        Words words;
        Words help_of;
    };
    for (const Row& r : std::vector<Row>{
             {{}, {}},
             {{"-h"}, {}},
             {{"--help"}, {}},
             {{"help"}, {}},
             {{"-h", "poll"}, {}},
             {{"help", "poll"}, {"poll"}},
             {{"poll", "-h"}, {"poll"}},
             {{"poll", "me", "--once", "--help"}, {"poll"}},
             {{"poll", "--help", "--bogus"}, {"poll"}},
             {{"help", "live"}, {"live"}},
             {{"live"}, {"live"}},
             {{"live", "-h"}, {"live"}},
             {{"live", "help"}, {"live"}},
             {{"live", "help", "start"}, {"live", "start"}},
             {{"help", "live", "start"}, {"live", "start"}},
             {{"live", "start", "--help"}, {"live", "start"}},
             {{"help", "help"}, {"help"}},
             {{"help", "-h"}, {"help"}},
             // Hidden commands answer -h like the others.
             {{"signoff", "--help"}, {"signoff"}},
             {{"help", "signoff"}, {"signoff"}},
             {{"_echo-commune", "-h"}, {"_echo-commune"}},
             {{"_psyche-wrapper", "--help"}, {"_psyche-wrapper"}},
             {{"hook-idle", "-h"}, {"hook-idle"}},
             {{"version-remind", "-h"}, {"version-remind"}},
         }) {
        auto r0 = parse(r.words);
        ASSERT_FALSE(r0) << joined(r.words);
        EXPECT_EQ(r0.error().kind, Kind::Help) << joined(r.words);
        EXPECT_EQ(r0.error().text, cli::render_help(root, r.help_of)) << joined(r.words);
        EXPECT_EQ(r0.error().exit_status(), 0);
        EXPECT_FALSE(r0.error().to_stderr());
    }
    EXPECT_TRUE(cli::render_help(root, {"signoff"})
                    .starts_with("Deprecated: use `live signoff` instead\n"));
    EXPECT_TRUE(cli::render_help(root, {"help"}).find("Usage: zib help [COMMAND]...") !=
                std::string::npos);

    for (const Words& w : std::vector<Words>{{"--version"}, {"-V"}}) {
        auto r = parse(w);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, Kind::Version);
        EXPECT_EQ(r.error().text, "zib " ZIB_VERSION "\n");
        EXPECT_EQ(r.error().exit_status(), 0);
    }
}

// The first word is never interpreted, whatever the program was called.
TEST(Parse, ProgramNameIsNeverInterpreted) {
    auto r = cli::Cli::parse_words({"/opt/other/poll", "--version"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "zib " ZIB_VERSION "\n");
    auto help = cli::Cli::parse_words({});
    ASSERT_FALSE(help);
    EXPECT_EQ(help.error().kind, Kind::Help);
    auto cmd = cli::Cli::parse_words({"whoami", "whoami"});
    ASSERT_TRUE(cmd);
    EXPECT_EQ(cli::to_debug_string(*cmd), "Cli(command=Whoami)");
}

// Text values are UTF-8 by type; a path is kept as the system gave it.
TEST(Parse, TextMustBeUtf8PathsAreKeptAsGiven) {
    ZIB_SKIP_ON_WINDOWS(
        "a Windows command line is UTF-16: bytes that are not UTF-8 cannot reach the program");
    const cli::ParseOutcome out = refused({"send", "ab\xFF"});
    EXPECT_NE(out.text.find("for '<TARGET>': not valid UTF-8"), std::string::npos) << out.text;
    EXPECT_EQ(refused({"new-alarm", "a", "+1h", "ok", "b\xC0"}).kind, Kind::UsageError);
    EXPECT_EQ(out.text.find('\xFF'), std::string::npos);  // never echoed raw

    auto r = parse({"new-alarm", "a", "+1h", "--message-file", "/tmp/\xFF.txt"});
    ASSERT_TRUE(r);
    const auto& alarm = std::get<cli::Commands::NewAlarm>(r->command->value);
    ASSERT_TRUE(alarm.message_file);
    EXPECT_EQ(alarm.message_file->string(), "/tmp/\xFF.txt");
}

// Every argument reaches its own field: given alone, each option, flag and optional
// positional shows up under its id in the parsed value.
TEST(Parse, EveryArgumentReachesItsField) {
    const cli::Command root = cli::Cli::command_tree();
    const auto check = [](const Words& prefix, const cli::Command& c) {
        Words required;
        for (const cli::Arg& a : c.args)
            if (a.form == cli::Form::Positional && a.required)
                required.push_back(a.type == cli::Type::Text ? "r" : "1");
        for (const cli::Arg& a : c.args) {
            Words words = prefix;
            std::string shown;
            if (a.form == cli::Form::Positional) {
                if (a.required) continue;
                words.insert(words.end(), required.begin(), required.end());
                words.push_back("v");
                shown = a.trailing ? "[\"v\"]" : "\"v\"";
            } else {
                words.insert(words.end(), required.begin(), required.end());
                words.push_back("--" + a.long_name());
                if (a.form == cli::Form::Option)
                    words.push_back(a.type == cli::Type::Text || a.type == cli::Type::Path ? "v"
                                                                                           : "7");
                shown = a.form == cli::Form::Flag                                  ? "true"
                        : (a.type == cli::Type::Text || a.type == cli::Type::Path) ? "\"v\""
                                                                                   : "7";
            }
            const std::string got = parsed(words);
            EXPECT_NE(got.find(a.id + "=" + shown), std::string::npos)
                << joined(words) << " -> " << got;
        }
    };
    for (const cli::Command& c : root.commands) {
        if (c.name == "live") {
            for (const cli::Command& l : c.commands) check({"live", l.name}, l);
        } else {
            check({c.name}, c);
        }
    }
}

}  // namespace
