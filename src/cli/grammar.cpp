/*
 * Builds the whole `zib` command grammar as a tree of plain values and gives its nodes their
 * lookups. Small builders in the unnamed namespace each return an `Arg` or `Command` with a few
 * fields set, and the `with_*`, `conflicting` and `hidden` helpers take a built value and return
 * it with one more field set, so they nest (`with_short(option(...), 'm')`). `live_tree` builds
 * the one nested level and `build_command_tree` puts it among the top-level commands. The lookups
 * are linear scans, so table order decides both the order of help listings and which entry wins
 * when two match.
 */
#include "cli/grammar.hpp"

#include <algorithm>
#include <utility>

namespace cli {

// Example: id "session_id" gives "session-id", the spelling the parser matches after "--" and
// shows in help; the id itself keeps its underscores because it is also the key values are filed
// under.
std::string Arg::long_name() const {
    std::string out = id;
    std::replace(out.begin(), out.end(), '_', '-');
    return out;
}

// Only the ASCII letters a-z are raised, so "pulse_interval" becomes "PULSE_INTERVAL" while
// underscores, digits and any non-ASCII bytes pass through unchanged.
std::string Arg::value_name() const {
    std::string out = id;
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Within each subcommand the name is checked before its aliases, and the first command in table
// order that matches wins. Matching is exact and case-sensitive. The pointer points into
// `commands`, so it is valid only while this Command is neither changed nor moved.
const Command* Command::find_command(std::string_view word) const {
    for (const Command& c : commands) {
        if (c.name == word) return &c;
        for (const std::string& a : c.aliases)
            if (a == word) return &c;
    }
    return nullptr;
}

// Compares the id, not the long name, so callers pass "session_id" rather than "session-id"; with
// duplicate ids the first one wins.
const Arg* Command::find_arg(std::string_view wanted) const {
    for (const Arg& a : args)
        if (a.id == wanted) return &a;
    return nullptr;
}

namespace {

// Small builders so that the table below reads like the table it is.

// A required positional.
Arg pos(std::string id, Type type = Type::Text, std::string help = {}) {
    // Only positionals built here are required; the parser lists them as missing when the words
    // run out before reaching them.
    Arg a;
    a.id = std::move(id);
    a.type = type;
    a.required = true;
    a.help = std::move(help);
    return a;
}

// A positional that is absent when not given.
Arg opt_pos(std::string id) {
    // Every other field keeps its default: not required and without default, so nothing at all is
    // filed under its id when no word fills it.
    Arg a;
    a.id = std::move(id);
    return a;
}

// A positional with a default text.
Arg def_pos(std::string id, std::string default_value) {
    // Not required: when no word fills it, the parser converts the default after all words are
    // read, so `setup ID` files "listen" under "mode".
    Arg a;
    a.id = std::move(id);
    a.default_value = std::move(default_value);
    return a;
}

// The trailing list: one or more words, empty when absent.
Arg trailing(std::string id) {
    // Must be the last positional of its command: once it has taken one word, the parser feeds
    // every later word to it, including "--" and words beginning with "-".
    Arg a;
    a.id = std::move(id);
    a.trailing = true;
    return a;
}

// Form and type are both Flag; the parser files true when given and false when absent, so a flag
// never comes back missing from the matches.
Arg flag(std::string id, std::string help = {}) {
    Arg a;
    a.id = std::move(id);
    a.form = Form::Flag;
    a.type = Type::Flag;
    a.help = std::move(help);
    return a;
}

// An option is never required; without a default it is simply absent from the matches when not
// given.
Arg option(std::string id, Type type = Type::Text, std::string help = {}) {
    Arg a;
    a.id = std::move(id);
    a.form = Form::Option;
    a.type = type;
    a.help = std::move(help);
    return a;
}

// The default is text and is converted by the argument's own type as if typed, so a U64 default
// must be digits, as "500" is for `poll --timeout`.
Arg with_default(Arg a, std::string default_value) {
    a.default_value = std::move(default_value);
    return a;
}

// Only the exact two-letter word "-x" selects the argument; the parser does not read a value glued
// onto the letter.
Arg with_short(Arg a, char short_name) {
    a.short_name = short_name;
    return a;
}

// The parser checks conflicts in both directions, so naming the conflict on one side, as "offline"
// names "all", is enough.
Arg conflicting(Arg a, std::string other) {
    a.conflicts_with.push_back(std::move(other));
    return a;
}

// `commands` stays empty, which makes the result a leaf whose later words are read as its
// arguments.
Command cmd(std::string name, std::string about, std::vector<Arg> args = {}) {
    Command c;
    c.name = std::move(name);
    c.about = std::move(about);
    c.args = std::move(args);
    return c;
}

// A hidden command still parses and answers -h; only help listings and suggestion tips leave it
// out.
Command hidden(Command c) {
    c.hidden = true;
    return c;
}

// An alias is matched like the name but never shown; the parser records the real name, so errors
// and help show the command as named in the table.
Command with_alias(Command c, std::string alias) {
    c.aliases.push_back(std::move(alias));
    return c;
}

Command live_tree() {
    // Filling `commands` makes `live` a level that needs a subcommand, so `zib live` alone prints
    // this level's help instead of running anything.
    Command live = cmd("live", "Live agent subcommands");
    live.commands = {
        cmd("start", "Start a live agent", {pos("id"), option("period", Type::U64)}),
        cmd("stop", "Stop a live agent or all live agents", {opt_pos("id"), flag("all")}),
        cmd("list",
            "List live agents. Default: shows only online agents. Use --all to include offline, "
            "--offline for offline-only, --here to filter by current repo",
            {flag("all", "Include offline live agents alongside online ones"),
             conflicting(
                 flag("offline", "Show only offline live agents (mutually exclusive with --all)"),
                 "all"),
             flag("here",
                  "Filter live agents by current-cwd repo-name overlap (project_history)")}),
        cmd("commune", "Send a communal update (reads message body from stdin)",
            {opt_pos("self_id")}),
        cmd("pulse-wait", "Wait for a pulse", {pos("seconds", Type::U64)}),
        cmd("list-psyches", "List psyche processes"),
        cmd("context-save", "Save context for a live agent", {pos("self_id"), trailing("summary")}),
        cmd("psyche-download", "Download psyche state", {opt_pos("self_id")}),
        cmd("clear-psyche", "Clear psyche state", {opt_pos("self_id")}),
        cmd("revive", "Revive a live agent", {pos("id"), option("period", Type::U64)}),
        cmd("boot-spine", "Start the Spine supervisor", {pos("id")}),
        cmd("signoff", "Graceful signoff with INIT_SIGNOFF",
            {pos("id"), opt_pos("has_psyche"),
             with_short(option("message", Type::Text,
                               "Optional final commune message bundled with signoff"),
                        'm')}),
        cmd("amend-signoff", "Amend Psyche context after signoff with additional notes",
            {pos("self_id"), trailing("message")}),
        cmd("fork",
            "Fork an existing live agent's psyche state to a new ID and start it. Copies "
            "{src}.md and {src}-memformat.xml from psyche_dir, then runs `live start <new_id>`. "
            "Both ids are validated against id_validate regex",
            {pos("src", Type::Text,
                 "Source agent ID \u2014 must have an existing context file in psyches/tracked/"),
             pos("new_id", Type::Text, "New agent ID \u2014 must not already have an zibery perch"),
             option("period", Type::U64)}),
        cmd("pick-spec",
            "Build an AskUserQuestion-ready JSON spec for /kvr:live no-arg picker. Without "
            "--resolve, emits an `auto`/`pick`/`prompt-new` spec based on project-local repo "
            "history. With --resolve <name>, emits a `resolve` spec describing cross-repo "
            "collision state for that name",
            {option("resolve", Type::Text,
                    "Resolve a user-typed agent name against project + zibery state. When set, "
                    "output kind is \"resolve\" instead of auto/pick/prompt-new")}),
    };
    return live;
}

}  // namespace

// Each call builds a fresh tree by value. Visible entries appear in help in this table order, and
// the built-in "help" command is added by the parser rather than listed here.
Command build_command_tree() {
    Command root = cmd("zib", "Carrier zib messaging for Claude Code");
    // Only the root gets a version, so -V and --version are accepted, and listed in help, only at
    // the root level.
    root.version = ZIB_VERSION;
    root.commands = {
        cmd("setup", "Register a perch (listener inbox)", {pos("id"), def_pos("mode", "listen")}),
        cmd("poll", "Poll for incoming messages",
            {pos("id"), def_pos("mode", "listen"), flag("setup"), flag("live"), flag("psyche"),
             with_default(
                 option("timeout", Type::U64, "TCP accept timeout in milliseconds (default: 500)"),
                 "500"),
             option("session_id", Type::Text,
                    "Use this session ID instead of generating one (accepts Claude Code UUID)"),
             option("pulse_interval", Type::U64,
                    "Pulse interval in seconds. Emit PULSE_TRIGGER and exit after this many "
                    "seconds with no message"),
             flag("once",
                  "Exit after delivering one event (legacy one-shot mode for Bash fallback "
                  "callers). Default behavior is stream mode (long-running, one <EVENT> line per "
                  "delivery)")}),
        with_alias(cmd("send", "Send a message to a target perch (fire-and-forget)",
                       {pos("target"), opt_pos("from"),
                        option("reply_to", Type::Text,
                               "Reply to a sender (formerly standalone reply command)"),
                        flag("deferred",
                             "Deferred delivery: spool only, no TCP wake. Hooks deliver on "
                             "natural cadence")}),
                   "deliver"),
        with_alias(cmd("ring", "Send a message and wait for reply (alias: ask)",
                       {pos("target"), opt_pos("from")}),
                   "ask"),
        cmd("list",
            "List active perches. Default: shows only online perches. Use --all to include "
            "offline, --offline for offline-only, --here to filter by current repo (matched via "
            "info.json.project_history overlap)",
            {flag("all", "Include offline perches alongside online ones"),
             conflicting(
                 flag("offline", "Show only offline perches (mutually exclusive with --all)"),
                 "all"),
             flag("here", "Filter perches by current-cwd repo-name overlap (project_history)")}),
        cmd("whoami", "Identify which active perch belongs to this session"),
        cmd("stop", "Stop a perch or all perches", {opt_pos("id"), flag("all")}),
        cmd("cleanup-session", "Clean up a session", {opt_pos("session_id")}),
        cmd("qrt-setup", "Set up QRT workflow"),
        cmd("reboot", "Reboot an agent", {opt_pos("id")}),
        hidden(cmd("signoff", "Deprecated: use `live signoff` instead",
                   {pos("id"), opt_pos("has_psyche")})),
        hidden(cmd("stash", "Deprecated: use signoff instead", {pos("id"), opt_pos("has_psyche")})),
        hidden(cmd("reply", "Deprecated: use `send --reply-to` instead",
                   {pos("sender"), opt_pos("my_id")})),
        cmd("session-resume", "Resume a session"),
        cmd("plugin-session-start",
            "Plugin SessionStart hook handler (env var injection + session-resume)"),
        live_tree(),
        cmd("new-alarm",
            "Schedule a one-shot timed reminder (formerly the live-scoped timed-pulse "
            "subcommand; relocated under $ZIB because the Self listener owns firing. See Phase "
            "18.7)",
            {pos("self_id"), pos("time_spec"),
             option("message_file", Type::Path,
                    "Optional path to a file whose contents are used as the alarm body. Takes "
                    "precedence over stdin when set. Positional message args still win over both "
                    "(MSYS-safe transports, D-14)"),
             trailing("message")}),
        hidden(cmd("version-remind",
                   "DEPRECATED (hotfix-260517-6om): 'Remind me later' AUQ option removed in "
                   "v1.10.12 due to infinite-loop risk (sentinel rollback \u2192 next Stop fires "
                   "immediately \u2192 loop). Subcommand retained for any in-flight invocations "
                   "from older block payloads; do NOT advertise. Future cleanup: full removal in a "
                   "later milestone",
                   {pos("old", Type::Text,
                        "The previous version to roll the sentinel back to (e.g. `1.10.9`). MUST "
                        "match the `old` value from the <kvr-version-changelog> block Claude "
                        "received \u2014 the subcommand has no way to infer it otherwise")})),
        hidden(cmd("hook-subagent-start", "Hidden: SubagentStart hook handler (reads stdin JSON)")),
        hidden(cmd("hook-subagent-stop", "Hidden: SubagentStop hook handler (reads stdin JSON)")),
        cmd("list-working", "List active working perches", {opt_pos("self_id")}),
        hidden(cmd("_psyche-wrapper", "Hidden: Psyche wrapper loop (spawned by live start)",
                   {pos("self_id"), pos("period", Type::U64), pos("gen", Type::U32),
                    pos("session_name")})),
        hidden(cmd("_spine-wrapper", "Hidden: Spine wrapper loop (spawned by boot-spine)",
                   {pos("spine_id"), pos("touch_id")})),
        hidden(cmd("_touch-wrapper", "Hidden: Touch health-check loop (spawned by Spine wrapper)",
                   {pos("spine_id"), pos("touch_id")})),
        hidden(cmd("hook-check", "Hidden: PreToolUse hook handler (reads stdin JSON)")),
        hidden(
            cmd("hook-idle", "Hidden: Notification|idle_prompt hook handler (reads stdin JSON)")),
        hidden(cmd("hook-prompt", "Hidden: UserPromptSubmit hook handler (reads stdin JSON)")),
        hidden(cmd("hook-session-end", "Hidden: SessionEnd hook handler (reads stdin JSON)")),
        cmd("doctor", "Run diagnostic checks on zib/kvr health",
            {flag("fix", "Auto-fix issues (clean stale perches, registry entries)")}),
        hidden(cmd(
            "_echo-commune",
            "Hidden: Echo commune handler (spawned by wrapper sentinel or Phase 29 trigger paths)",
            {flag("force",
                  "Phase 29 D12: bypass cadence + sentinel gates (wrapper-side check). PRESERVES "
                  "the `ZIB_ECHO_COMMUNE` recursion guard and the `--no-session-persistence` "
                  "invariant unconditionally. Defaults to false so the existing Stop-hook and "
                  "cadence callers stay backward compatible"),
             flag("forward_to_self",
                  "Phase 29 D8: when true, the subprocess dual-dispatches the `<EVENT "
                  "type=\"echo_commune\" ...>` envelope to Self's inbox in addition to the "
                  "existing Psyche-bundle delivery. Defaults to false so cadence + Stop-hook fires "
                  "stay Psyche-only"),
             pos("session_uuid"), pos("self_id"), pos("psyche_id")})),
    };
    return root;
}

}  // namespace cli
