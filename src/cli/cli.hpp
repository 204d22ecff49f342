#pragma once
// The parsed command line as typed values: one `Cli` per invocation holding the one command to
// run, with every field typed as the grammar declares it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/grammar.hpp"
#include "cli/matches.hpp"
#include "cli/parser.hpp"

namespace cli {

// Why matches could not become typed values; the kinds mirror the parser's own failures.
struct ConversionError {
    enum class Kind { MissingSubcommand, InvalidSubcommand, MissingRequiredArgument };
    Kind kind;
    std::string message;
};

struct LiveCommands {
    struct Start {
        std::string id;
        std::optional<std::uint64_t> period;
    };
    struct Stop {
        std::optional<std::string> id;
        bool all = false;
    };
    struct List {
        bool all = false;
        bool offline = false;
        bool here = false;
    };
    struct Commune {
        std::optional<std::string> self_id;
    };
    struct PulseWait {
        std::uint64_t seconds = 0;
    };
    struct ListPsyches {};
    struct ContextSave {
        std::string self_id;
        std::vector<std::string> summary;
    };
    struct PsycheDownload {
        std::optional<std::string> self_id;
    };
    struct ClearPsyche {
        std::optional<std::string> self_id;
    };
    struct Revive {
        std::string id;
        std::optional<std::uint64_t> period;
    };
    struct BootSpine {
        std::string id;
    };
    struct Signoff {
        std::string id;
        std::optional<std::string> has_psyche;
        std::optional<std::string> message;
    };
    struct AmendSignoff {
        std::string self_id;
        std::vector<std::string> message;
    };
    struct Fork {
        std::string src;
        std::string new_id;
        std::optional<std::uint64_t> period;
    };
    struct PickSpec {
        std::optional<std::string> resolve;
    };

    // Alternatives in declaration order, which is also the order names are compared in.
    using Variant = std::variant<Start, Stop, List, Commune, PulseWait, ListPsyches, ContextSave,
                                 PsycheDownload, ClearPsyche, Revive, BootSpine, Signoff,
                                 AmendSignoff, Fork, PickSpec>;
    Variant value;

    // Builds the live command from the matches of `live` (which carry the subcommand).
    static std::expected<LiveCommands, ConversionError> from_matches(const Matches& live);
};

struct Commands {
    struct Setup {
        std::string id;
        std::string mode;
    };
    struct Poll {
        std::string id;
        std::string mode;
        bool setup = false;
        bool live = false;
        bool psyche = false;
        std::uint64_t timeout = 0;
        std::optional<std::string> session_id;
        std::optional<std::uint64_t> pulse_interval;
        bool once = false;
    };
    struct Send {
        std::string target;
        std::optional<std::string> from;
        std::optional<std::string> reply_to;
        bool deferred = false;
    };
    struct Ring {
        std::string target;
        std::optional<std::string> from;
    };
    struct List {
        bool all = false;
        bool offline = false;
        bool here = false;
    };
    struct Whoami {};
    struct Stop {
        std::optional<std::string> id;
        bool all = false;
    };
    struct CleanupSession {
        std::optional<std::string> session_id;
    };
    struct QrtSetup {};
    struct Reboot {
        std::optional<std::string> id;
    };
    struct Signoff {
        std::string id;
        std::optional<std::string> has_psyche;
    };
    struct Stash {
        std::string id;
        std::optional<std::string> has_psyche;
    };
    struct Reply {
        std::string sender;
        std::optional<std::string> my_id;
    };
    struct SessionResume {};
    struct PluginSessionStart {};
    struct Live {
        LiveCommands command;
    };
    struct NewAlarm {
        std::string self_id;
        std::string time_spec;
        std::optional<std::filesystem::path> message_file;
        std::vector<std::string> message;
    };
    struct VersionRemind {
        std::string old;
    };
    struct HookSubagentStart {};
    struct HookSubagentStop {};
    struct ListWorking {
        std::optional<std::string> self_id;
    };
    struct PsycheWrapper {
        std::string self_id;
        std::uint64_t period = 0;
        std::uint32_t gen = 0;
        std::string session_name;
    };
    struct SpineWrapper {
        std::string spine_id;
        std::string touch_id;
    };
    struct TouchWrapper {
        std::string spine_id;
        std::string touch_id;
    };
    struct HookCheck {};
    struct HookIdle {};
    struct HookPrompt {};
    struct HookSessionEnd {};
    struct Doctor {
        bool fix = false;
    };
    struct EchoCommune {
        bool force = false;
        bool forward_to_self = false;
        std::string session_uuid;
        std::string self_id;
        std::string psyche_id;
    };

    // Alternatives in declaration order, which is also the order names are compared in.
    using Variant =
        std::variant<Setup, Poll, Send, Ring, List, Whoami, Stop, CleanupSession, QrtSetup, Reboot,
                     Signoff, Stash, Reply, SessionResume, PluginSessionStart, Live, NewAlarm,
                     VersionRemind, HookSubagentStart, HookSubagentStop, ListWorking, PsycheWrapper,
                     SpineWrapper, TouchWrapper, HookCheck, HookIdle, HookPrompt, HookSessionEnd,
                     Doctor, EchoCommune>;
    Variant value;

    // Builds the command named by the root matches' subcommand. Fails with MissingSubcommand
    // when none is named, InvalidSubcommand for a name outside the 30, and
    // MissingRequiredArgument for the first required field with no value filed.
    static std::expected<Commands, ConversionError> from_matches(const Matches& root);

    // True exactly for the 30 command names (never for aliases or `help`).
    static bool is_command_name(std::string_view name);
};

struct Cli {
    std::optional<Commands> command;

    // The whole grammar: root, the 29 commands, and the 15 under `live`; built anew each call.
    static Command command_tree();

    // Reads `words` (program name first). Yields the parsed command, or the help, version or
    // usage-error display that ends the invocation without one.
    static std::expected<Cli, ParseOutcome> parse_words(const std::vector<std::string>& words);

    // `command` is built when the matched subcommand is one of the 29 names, else absent;
    // a failure of that build is passed on unchanged.
    static std::expected<Cli, ConversionError> from_matches(const Matches& root);
};

// Diagnostic text forms: the record or alternative's name, then every field with its value.
std::string to_debug_string(const Cli& cli);
std::string to_debug_string(const Commands& commands);
std::string to_debug_string(const LiveCommands& commands);

// The command word(s) of a parsed command as typed by a user, e.g. "send", "live start".
std::string command_words(const Commands& commands);

}  // namespace cli
