// The grammar table, checked against its texts written out by hand: names, order, visibility,
// argument forms, about and help texts byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cli.hpp"

namespace {

using cli::Arg;
using cli::Command;

// Walks path one name at a time from root with find_command, so an empty path gives root itself. A
// name that is not found throws with that name, so a wrong path in a table fails the test instead
// of dereferencing null.
const Command& find(const Command& root, const std::vector<std::string>& path) {
    const Command* cur = &root;
    for (const std::string& name : path) {
        cur = cur->find_command(name);
        if (cur == nullptr) throw std::runtime_error("no command " + name);
    }
    return *cur;
}

// A compact rendering of a command's arguments, written so that the expectations below can be
// read at a glance against the command tables: <REQ> [OPT] [OPT=default] [LIST]... --flag
// --opt=type(default)
std::string signature(const Command& c) {
    std::string out;
    for (const Arg& a : c.args) {
        if (!out.empty()) out += " ";
        // A short name comes first, followed by a bar, as in -m|--message=text.
        if (a.short_name != 0) out += std::string("-") + a.short_name + "|";
        // Any type other than U64, U32 and Path prints as text.
        const char* type = a.type == cli::Type::U64    ? "u64"
                           : a.type == cli::Type::U32  ? "u32"
                           : a.type == cli::Type::Path ? "path"
                                                       : "text";
        switch (a.form) {
            case cli::Form::Positional:
                // A trailing positional always reads [NAME]..., whether required or not; a
                // required one reads <NAME>, with :type only when not text (<PERIOD:u64> but
                // <SELF_ID>); an optional one reads [NAME], with =default when set
                // ([MODE=listen]).
                if (a.trailing)
                    out += "[" + a.value_name() + "]...";
                else if (a.required)
                    out += "<" + a.value_name() +
                           (a.type == cli::Type::Text ? "" : std::string(":") + type) + ">";
                else
                    out += "[" + a.value_name() + (a.default_value ? "=" + *a.default_value : "") +
                           "]";
                break;
            case cli::Form::Option:
                // Options always show their type, then any default in parentheses:
                // --timeout=u64(500), --session-id=text.
                out += "--" + a.long_name() + "=" + type +
                       (a.default_value ? "(" + *a.default_value + ")" : "");
                break;
            case cli::Form::Flag:
                // A flag shows only its long name, which the tables show as the id with hyphens:
                // forward_to_self becomes --forward-to-self.
                out += "--" + a.long_name();
                break;
        }
        // Each conflicting id is appended after a bang, so the offline flag of list reads
        // --offline!all.
        for (const std::string& other : a.conflicts_with) out += "!" + other;
    }
    return out;
}

// One expected command: its path from the root, whether it is hidden, and its signature() text.
struct CommandRow {
    std::vector<std::string> path;
    bool hidden;
    std::string signature;
};

// Rows follow declaration order: the top-level commands, hidden ones included, then the live
// subcommands. Within a signature, arguments appear in declaration order whatever their form,
// which is why _echo-commune shows its flags before its positionals.
const std::vector<CommandRow> kCommands = {
    {{"setup"}, false, "<ID> [MODE=listen]"},
    {{"poll"},
     false,
     "<ID> [MODE=listen] --setup --live --psyche --timeout=u64(500) --session-id=text "
     "--pulse-interval=u64 --once"},
    {{"send"}, false, "<TARGET> [FROM] --reply-to=text --deferred"},
    {{"ring"}, false, "<TARGET> [FROM]"},
    {{"list"}, false, "--all --offline!all --here"},
    {{"whoami"}, false, ""},
    {{"stop"}, false, "[ID] --all"},
    {{"cleanup-session"}, false, "[SESSION_ID]"},
    {{"qrt-setup"}, false, ""},
    {{"reboot"}, false, "[ID]"},
    {{"signoff"}, true, "<ID> [HAS_PSYCHE]"},
    {{"stash"}, true, "<ID> [HAS_PSYCHE]"},
    {{"reply"}, true, "<SENDER> [MY_ID]"},
    {{"session-resume"}, false, ""},
    {{"plugin-session-start"}, false, ""},
    {{"live"}, false, ""},
    {{"new-alarm"}, false, "<SELF_ID> <TIME_SPEC> --message-file=path [MESSAGE]..."},
    {{"version-remind"}, true, "<OLD>"},
    {{"hook-subagent-start"}, true, ""},
    {{"hook-subagent-stop"}, true, ""},
    {{"list-working"}, false, "[SELF_ID]"},
    {{"_psyche-wrapper"}, true, "<SELF_ID> <PERIOD:u64> <GEN:u32> <SESSION_NAME>"},
    {{"_spine-wrapper"}, true, "<SPINE_ID> <TOUCH_ID>"},
    {{"_touch-wrapper"}, true, "<SPINE_ID> <TOUCH_ID>"},
    {{"hook-check"}, true, ""},
    {{"hook-idle"}, true, ""},
    {{"hook-prompt"}, true, ""},
    {{"hook-session-end"}, true, ""},
    {{"doctor"}, false, "--fix"},
    {{"_echo-commune"}, true, "--force --forward-to-self <SESSION_UUID> <SELF_ID> <PSYCHE_ID>"},
    {{"live", "start"}, false, "<ID> --period=u64"},
    {{"live", "stop"}, false, "[ID] --all"},
    {{"live", "list"}, false, "--all --offline!all --here"},
    {{"live", "commune"}, false, "[SELF_ID]"},
    {{"live", "pulse-wait"}, false, "<SECONDS:u64>"},
    {{"live", "list-psyches"}, false, ""},
    {{"live", "context-save"}, false, "<SELF_ID> [SUMMARY]..."},
    {{"live", "psyche-download"}, false, "[SELF_ID]"},
    {{"live", "clear-psyche"}, false, "[SELF_ID]"},
    {{"live", "revive"}, false, "<ID> --period=u64"},
    {{"live", "boot-spine"}, false, "<ID>"},
    {{"live", "signoff"}, false, "<ID> [HAS_PSYCHE] -m|--message=text"},
    {{"live", "amend-signoff"}, false, "<SELF_ID> [MESSAGE]..."},
    {{"live", "fork"}, false, "<SRC> <NEW_ID> --period=u64"},
    {{"live", "pick-spec"}, false, "--resolve=text"},
};

TEST(Grammar, CommandsInDeclarationOrderWithTheirArguments) {
    const Command root = cli::Cli::command_tree();
    // The root carries the program name, about text and the version from the ZIB_VERSION build
    // macro, and it takes no arguments of its own.
    EXPECT_EQ(root.name, "zib");
    EXPECT_EQ(root.about, "Carrier zib messaging for Claude Code");
    EXPECT_EQ(root.version, ZIB_VERSION);
    EXPECT_TRUE(root.args.empty());

    std::vector<std::string> top, live;
    for (const CommandRow& row : kCommands)
        (row.path.size() == 1 ? top : live).push_back(row.path.back());
    std::vector<std::string> got_top, got_live;
    for (const Command& c : root.commands) got_top.push_back(c.name);
    for (const Command& c : find(root, {"live"}).commands) got_live.push_back(c.name);
    // Both name lists must match the table in order, and the asserts below pin their sizes at 30
    // and 15.
    EXPECT_EQ(got_top, top);
    EXPECT_EQ(got_live, live);
    ASSERT_EQ(got_top.size(), 30u);
    ASSERT_EQ(got_live.size(), 15u);

    for (const CommandRow& row : kCommands) {
        const Command& c = find(root, row.path);
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.hidden, row.hidden);
        EXPECT_EQ(signature(c), row.signature);
        EXPECT_TRUE(c.version.empty());  // -V/--version belongs to the root alone
    }
    // Only these two alias lists are compared; the other commands' aliases are not checked.
    EXPECT_EQ(find(root, {"send"}).aliases, std::vector<std::string>{"deliver"});
    EXPECT_EQ(find(root, {"ring"}).aliases, std::vector<std::string>{"ask"});
}

TEST(Grammar, AboutTextsByteForByte) {
    // Texts are compared byte for byte, so each escaped sequence stands for the exact bytes the
    // grammar holds.
    const std::vector<std::pair<std::vector<std::string>, std::string>> abouts = {
        {{"setup"}, "Register a perch (listener inbox)"},
        {{"poll"}, "Poll for incoming messages"},
        {{"send"}, "Send a message to a target perch (fire-and-forget)"},
        {{"ring"}, "Send a message and wait for reply (alias: ask)"},
        {{"list"},
         "List active perches. Default: shows only online perches. Use --all to include offline, "
         "--offline for offline-only, --here to filter by current repo (matched via "
         "info.json.project_history overlap)"},
        {{"whoami"}, "Identify which active perch belongs to this session"},
        {{"stop"}, "Stop a perch or all perches"},
        {{"cleanup-session"}, "Clean up a session"},
        {{"qrt-setup"}, "Set up QRT workflow"},
        {{"reboot"}, "Reboot an agent"},
        {{"signoff"}, "Deprecated: use `live signoff` instead"},
        {{"stash"}, "Deprecated: use signoff instead"},
        {{"reply"}, "Deprecated: use `send --reply-to` instead"},
        {{"session-resume"}, "Resume a session"},
        {{"plugin-session-start"},
         "Plugin SessionStart hook handler (env var injection + session-resume)"},
        {{"live"}, "Live agent subcommands"},
        {{"new-alarm"},
         "Schedule a one-shot timed reminder (formerly the live-scoped timed-pulse subcommand; "
         "relocated under $ZIB because the Self listener owns firing. See Phase 18.7)"},
        {{"version-remind"},
         "DEPRECATED (hotfix-260517-6om): 'Remind me later' AUQ option removed in v1.10.12 due "
         "to infinite-loop risk (sentinel rollback \xE2\x86\x92 next Stop fires immediately "
         "\xE2\x86\x92 loop). Subcommand retained for any in-flight invocations from older block "
         "payloads; do NOT advertise. Future cleanup: full removal in a later milestone"},
        {{"hook-subagent-start"}, "Hidden: SubagentStart hook handler (reads stdin JSON)"},
        {{"hook-subagent-stop"}, "Hidden: SubagentStop hook handler (reads stdin JSON)"},
        {{"list-working"}, "List active working perches"},
        {{"_psyche-wrapper"}, "Hidden: Psyche wrapper loop (spawned by live start)"},
        {{"_spine-wrapper"}, "Hidden: Spine wrapper loop (spawned by boot-spine)"},
        {{"_touch-wrapper"}, "Hidden: Touch health-check loop (spawned by Spine wrapper)"},
        {{"hook-check"}, "Hidden: PreToolUse hook handler (reads stdin JSON)"},
        {{"hook-idle"}, "Hidden: Notification|idle_prompt hook handler (reads stdin JSON)"},
        {{"hook-prompt"}, "Hidden: UserPromptSubmit hook handler (reads stdin JSON)"},
        {{"hook-session-end"}, "Hidden: SessionEnd hook handler (reads stdin JSON)"},
        {{"doctor"}, "Run diagnostic checks on zib/kvr health"},
        {{"_echo-commune"},
         "Hidden: Echo commune handler (spawned by wrapper sentinel or Phase 29 trigger paths)"},
        {{"live", "start"}, "Start a live agent"},
        {{"live", "stop"}, "Stop a live agent or all live agents"},
        {{"live", "list"},
         "List live agents. Default: shows only online agents. Use --all to include offline, "
         "--offline for offline-only, --here to filter by current repo"},
        {{"live", "commune"}, "Send a communal update (reads message body from stdin)"},
        {{"live", "pulse-wait"}, "Wait for a pulse"},
        {{"live", "list-psyches"}, "List psyche processes"},
        {{"live", "context-save"}, "Save context for a live agent"},
        {{"live", "psyche-download"}, "Download psyche state"},
        {{"live", "clear-psyche"}, "Clear psyche state"},
        {{"live", "revive"}, "Revive a live agent"},
        {{"live", "boot-spine"}, "Start the Spine supervisor"},
        {{"live", "signoff"}, "Graceful signoff with INIT_SIGNOFF"},
        {{"live", "amend-signoff"}, "Amend Psyche context after signoff with additional notes"},
        {{"live", "fork"},
         "Fork an existing live agent's psyche state to a new ID and start it. Copies {src}.md "
         "and {src}-memformat.xml from psyche_dir, then runs `live start <new_id>`. Both ids are "
         "validated against id_validate regex"},
        {{"live", "pick-spec"},
         "Build an AskUserQuestion-ready JSON spec for /kvr:live no-arg picker. Without "
         "--resolve, emits an `auto`/`pick`/`prompt-new` spec based on project-local repo "
         "history. With --resolve <name>, emits a `resolve` spec describing cross-repo collision "
         "state for that name"},
    };
    // Each command row needs one about text, so a command added to kCommands without an about
    // fails here; find throws for any path here that does not exist.
    ASSERT_EQ(abouts.size(), kCommands.size());
    const Command root = cli::Cli::command_tree();
    for (const auto& [path, about] : abouts) {
        SCOPED_TRACE(path.back());
        EXPECT_EQ(find(root, path).about, about);
        // The about text heads the command's own help.
        EXPECT_TRUE(cli::render_help(root, path).starts_with(about + "\n\nUsage: zib "));
    }
}

TEST(Grammar, ArgumentHelpTextsByteForByte) {
    struct Row {
        std::vector<std::string> path;
        std::string id;
        std::string help;
    };
    // Rows are keyed by argument id, which uses underscores where the option name has hyphens.
    const std::vector<Row> rows = {
        {{"poll"}, "timeout", "TCP accept timeout in milliseconds (default: 500)"},
        {{"poll"},
         "session_id",
         "Use this session ID instead of generating one (accepts Claude Code UUID)"},
        {{"poll"},
         "pulse_interval",
         "Pulse interval in seconds. Emit PULSE_TRIGGER and exit after this many seconds with no "
         "message"},
        {{"poll"},
         "once",
         "Exit after delivering one event (legacy one-shot mode for Bash fallback callers). "
         "Default behavior is stream mode (long-running, one <EVENT> line per delivery)"},
        {{"send"}, "reply_to", "Reply to a sender (formerly standalone reply command)"},
        {{"send"},
         "deferred",
         "Deferred delivery: spool only, no TCP wake. Hooks deliver on natural cadence"},
        {{"list"}, "all", "Include offline perches alongside online ones"},
        {{"list"}, "offline", "Show only offline perches (mutually exclusive with --all)"},
        {{"list"}, "here", "Filter perches by current-cwd repo-name overlap (project_history)"},
        {{"new-alarm"},
         "message_file",
         "Optional path to a file whose contents are used as the alarm body. Takes precedence "
         "over stdin when set. Positional message args still win over both (MSYS-safe "
         "transports, D-14)"},
        {{"version-remind"},
         "old",
         "The previous version to roll the sentinel back to (e.g. `1.10.9`). MUST match the "
         "`old` value from the <kvr-version-changelog> block Claude received \xE2\x80\x94 the "
         "subcommand has no way to infer it otherwise"},
        {{"doctor"}, "fix", "Auto-fix issues (clean stale perches, registry entries)"},
        {{"_echo-commune"},
         "force",
         "Phase 29 D12: bypass cadence + sentinel gates (wrapper-side check). PRESERVES the "
         "`ZIB_ECHO_COMMUNE` recursion guard and the `--no-session-persistence` invariant "
         "unconditionally. Defaults to false so the existing Stop-hook and cadence callers stay "
         "backward compatible"},
        {{"_echo-commune"},
         "forward_to_self",
         "Phase 29 D8: when true, the subprocess dual-dispatches the `<EVENT "
         "type=\"echo_commune\" ...>` envelope to Self's inbox in addition to the existing "
         "Psyche-bundle delivery. Defaults to false so cadence + Stop-hook fires stay "
         "Psyche-only"},
        {{"live", "list"}, "all", "Include offline live agents alongside online ones"},
        {{"live", "list"},
         "offline",
         "Show only offline live agents (mutually exclusive with --all)"},
        {{"live", "list"},
         "here",
         "Filter live agents by current-cwd repo-name overlap (project_history)"},
        {{"live", "signoff"}, "message", "Optional final commune message bundled with signoff"},
        {{"live", "fork"},
         "src",
         "Source agent ID \xE2\x80\x94 must have an existing context file in psyches/tracked/"},
        {{"live", "fork"},
         "new_id",
         "New agent ID \xE2\x80\x94 must not already have an zibery perch"},
        {{"live", "pick-spec"},
         "resolve",
         "Resolve a user-typed agent name against project + zibery state. When set, output kind "
         "is \"resolve\" instead of auto/pick/prompt-new"},
    };
    const Command root = cli::Cli::command_tree();
    // Counts every argument in the grammar with a non-empty help text; the total must equal the
    // rows, so a new description must also be added to the table.
    std::size_t with_help = 0;
    for (const CommandRow& row : kCommands)
        for (const Arg& a : find(root, row.path).args) with_help += a.help.empty() ? 0 : 1;
    EXPECT_EQ(with_help, rows.size());  // every other argument is listed without a description
    for (const Row& row : rows) {
        SCOPED_TRACE(row.id);
        // find_arg looks the argument up by id; a null result stops only this row.
        const Arg* a = find(root, row.path).find_arg(row.id);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->help, row.help);
        // The help text must also appear verbatim in the rendered help of its command.
        EXPECT_NE(cli::render_help(root, row.path).find(row.help), std::string::npos);
    }
}

// The top-level listing: the 16 listed commands in order, then `help`; nothing hidden.
TEST(Grammar, HelpListingsShowListedCommandsInOrder) {
    // Pulls the command names out of rendered help: the section starts after the Commands: header,
    // 11 characters with its two newlines, and ends at the next blank line. Each of its lines
    // holds two spaces, the name, then a space.
    const auto listed = [](const std::string& help) {
        std::vector<std::string> names;
        const auto start = help.find("\nCommands:\n");
        const auto end = help.find("\n\n", start + 1);
        std::string section = help.substr(start + 11, end - start - 11);
        for (std::size_t pos = 0; pos < section.size();) {
            std::size_t nl = section.find('\n', pos);
            if (nl == std::string::npos) nl = section.size();
            const std::string line = section.substr(pos, nl - pos);
            // The name runs from offset 2 up to the next space, so a line "  setup   Register..."
            // gives setup.
            names.push_back(line.substr(2, line.find(' ', 2) - 2));
            pos = nl + 1;
        }
        return names;
    };
    const Command root = cli::Cli::command_tree();
    // help comes last though it is not in the grammar table, and hidden commands and aliases are
    // absent.
    const std::vector<std::string> top = {
        "setup",     "poll",      "send",           "ring",
        "list",      "whoami",    "stop",           "cleanup-session",
        "qrt-setup", "reboot",    "session-resume", "plugin-session-start",
        "live",      "new-alarm", "list-working",   "doctor",
        "help"};
    EXPECT_EQ(listed(cli::render_help(root, {})), top);
    const std::vector<std::string> live = {
        "start",         "stop",         "list",         "commune",
        "pulse-wait",    "list-psyches", "context-save", "psyche-download",
        "clear-psyche",  "revive",       "boot-spine",   "signoff",
        "amend-signoff", "fork",         "pick-spec",    "help"};
    EXPECT_EQ(listed(cli::render_help(root, {"live"})), live);

    const std::string help = cli::render_help(root, {});
    // No listing line may begin with a hidden name or an alias; hook- covers every hook command by
    // its prefix.
    for (const char* hidden :
         {"deliver", "ask", "signoff", "stash", "reply", "version-remind", "hook-",
          "_psyche-wrapper", "_spine-wrapper", "_touch-wrapper", "_echo-commune"}) {
        EXPECT_EQ(help.find(std::string("\n  ") + hidden), std::string::npos) << hidden;
    }
    // -V, --version appears in the root help only, matching the root-only version in the first
    // test.
    EXPECT_NE(help.find("-V, --version"), std::string::npos);
    EXPECT_EQ(cli::render_help(root, {"live"}).find("--version"), std::string::npos);
    EXPECT_EQ(cli::render_help(root, {"poll"}).find("--version"), std::string::npos);
}

TEST(Grammar, HelpShowsUsageArgumentsAndDefaults) {
    const Command root = cli::Cli::command_tree();
    const std::string poll = cli::render_help(root, {"poll"});
    // Options collapse into [OPTIONS] ahead of the positionals, and an optional positional's
    // default is shown beside it.
    EXPECT_NE(poll.find("Usage: zib poll [OPTIONS] <ID> [MODE]\n"), std::string::npos);
    EXPECT_NE(poll.find("[MODE]  [default: listen]\n"), std::string::npos);
    EXPECT_NE(poll.find("--timeout <TIMEOUT>"), std::string::npos);
    // The timeout default appears twice: once from its own help text and once added from the
    // default value.
    EXPECT_NE(poll.find("(default: 500) [default: 500]\n"), std::string::npos);
    EXPECT_NE(poll.find("-h, --help"), std::string::npos);

    // The trailing list comes last in usage, after the required positionals, and the path option
    // is folded into [OPTIONS].
    EXPECT_NE(cli::render_help(root, {"new-alarm"})
                  .find("Usage: zib new-alarm [OPTIONS] <SELF_ID> <TIME_SPEC> [MESSAGE]...\n"),
              std::string::npos);
    EXPECT_NE(cli::render_help(root, {"live", "signoff"}).find("-m, --message <MESSAGE>"),
              std::string::npos);
    // A command with no arguments has a bare usage line with no [OPTIONS] marker.
    EXPECT_NE(cli::render_help(root, {"whoami"}).find("Usage: zib whoami\n"), std::string::npos);
    // A command with subcommands shows <COMMAND> in place of arguments.
    EXPECT_NE(cli::render_help(root, {"live"}).find("Usage: zib live <COMMAND>\n"),
              std::string::npos);
}

}  // namespace
