/*
 * Turns parsed argument matches into typed command values and turns those back into debug text.
 * Each command struct has a Desc specialization giving its command word, its variant name and its
 * fields as member pointers paired with argument ids. build fills one struct from those fields,
 * build_named picks the variant alternative by name, and convert_level does both for one
 * subcommand level, reaching into `live` through fill. debug and command_words read the same Desc
 * tables, and Cli::parse_words runs parsing and conversion end to end.
 */
#include "cli/cli.hpp"

#include <fmt/format.h>

#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/utf8.hpp"

namespace cli {

namespace {

// One field of a command value: its argument id and where it lives in the struct.
template <class C, class M>
struct Field {
    std::string_view id;
    M C::*member;
};
// Lets Field{"id", &S::m} deduce both the class and the member type.
template <class C, class M>
Field(std::string_view, M C::*) -> Field<C, M>;

// Per alternative: the command name it is parsed from, its own name, and its fields in order.
// The field ids are the argument ids of the grammar; the two must agree.
template <class T>
struct Desc;

// Creates one explicit specialization per struct. fields() returns a tuple, so the list may be
// empty, as for Whoami.
#define ZIB_CLI_DESC(T, NAME, VARIANT, ...)                                \
    template <>                                                            \
    struct Desc<T> {                                                       \
        static constexpr std::string_view name = NAME;                     \
        static constexpr std::string_view variant = VARIANT;               \
        static constexpr auto fields() { return std::tuple{__VA_ARGS__}; } \
    }

using C = Commands;
ZIB_CLI_DESC(C::Setup, "setup", "Setup", Field{"id", &C::Setup::id},
             Field{"mode", &C::Setup::mode});
ZIB_CLI_DESC(C::Poll, "poll", "Poll", Field{"id", &C::Poll::id}, Field{"mode", &C::Poll::mode},
             Field{"setup", &C::Poll::setup}, Field{"live", &C::Poll::live},
             Field{"psyche", &C::Poll::psyche}, Field{"timeout", &C::Poll::timeout},
             Field{"session_id", &C::Poll::session_id},
             Field{"pulse_interval", &C::Poll::pulse_interval}, Field{"once", &C::Poll::once});
ZIB_CLI_DESC(C::Send, "send", "Send", Field{"target", &C::Send::target},
             Field{"from", &C::Send::from}, Field{"reply_to", &C::Send::reply_to},
             Field{"deferred", &C::Send::deferred});
ZIB_CLI_DESC(C::Ring, "ring", "Ring", Field{"target", &C::Ring::target},
             Field{"from", &C::Ring::from});
ZIB_CLI_DESC(C::List, "list", "List", Field{"all", &C::List::all},
             Field{"offline", &C::List::offline}, Field{"here", &C::List::here});
ZIB_CLI_DESC(C::Whoami, "whoami", "Whoami");
ZIB_CLI_DESC(C::Stop, "stop", "Stop", Field{"id", &C::Stop::id}, Field{"all", &C::Stop::all});
ZIB_CLI_DESC(C::CleanupSession, "cleanup-session", "CleanupSession",
             Field{"session_id", &C::CleanupSession::session_id});
ZIB_CLI_DESC(C::QrtSetup, "qrt-setup", "QrtSetup");
ZIB_CLI_DESC(C::Reboot, "reboot", "Reboot", Field{"id", &C::Reboot::id});
ZIB_CLI_DESC(C::Signoff, "signoff", "Signoff", Field{"id", &C::Signoff::id},
             Field{"has_psyche", &C::Signoff::has_psyche});
ZIB_CLI_DESC(C::Stash, "stash", "Stash", Field{"id", &C::Stash::id},
             Field{"has_psyche", &C::Stash::has_psyche});
ZIB_CLI_DESC(C::Reply, "reply", "Reply", Field{"sender", &C::Reply::sender},
             Field{"my_id", &C::Reply::my_id});
ZIB_CLI_DESC(C::SessionResume, "session-resume", "SessionResume");
ZIB_CLI_DESC(C::PluginSessionStart, "plugin-session-start", "PluginSessionStart");
// This is the one nested field. The LiveCommands overload of fill builds it from the live
// subcommand's own matches.
ZIB_CLI_DESC(C::Live, "live", "Live", Field{"command", &C::Live::command});
ZIB_CLI_DESC(C::NewAlarm, "new-alarm", "NewAlarm", Field{"self_id", &C::NewAlarm::self_id},
             Field{"time_spec", &C::NewAlarm::time_spec},
             Field{"message_file", &C::NewAlarm::message_file},
             Field{"message", &C::NewAlarm::message});
ZIB_CLI_DESC(C::VersionRemind, "version-remind", "VersionRemind",
             Field{"old", &C::VersionRemind::old});
ZIB_CLI_DESC(C::HookSubagentStart, "hook-subagent-start", "HookSubagentStart");
ZIB_CLI_DESC(C::HookSubagentStop, "hook-subagent-stop", "HookSubagentStop");
ZIB_CLI_DESC(C::ListWorking, "list-working", "ListWorking",
             Field{"self_id", &C::ListWorking::self_id});
ZIB_CLI_DESC(C::PsycheWrapper, "_psyche-wrapper", "PsycheWrapper",
             Field{"self_id", &C::PsycheWrapper::self_id},
             Field{"period", &C::PsycheWrapper::period}, Field{"gen", &C::PsycheWrapper::gen},
             Field{"session_name", &C::PsycheWrapper::session_name});
ZIB_CLI_DESC(C::SpineWrapper, "_spine-wrapper", "SpineWrapper",
             Field{"spine_id", &C::SpineWrapper::spine_id},
             Field{"touch_id", &C::SpineWrapper::touch_id});
ZIB_CLI_DESC(C::TouchWrapper, "_touch-wrapper", "TouchWrapper",
             Field{"spine_id", &C::TouchWrapper::spine_id},
             Field{"touch_id", &C::TouchWrapper::touch_id});
ZIB_CLI_DESC(C::HookCheck, "hook-check", "HookCheck");
ZIB_CLI_DESC(C::HookIdle, "hook-idle", "HookIdle");
ZIB_CLI_DESC(C::HookPrompt, "hook-prompt", "HookPrompt");
ZIB_CLI_DESC(C::HookSessionEnd, "hook-session-end", "HookSessionEnd");
ZIB_CLI_DESC(C::Doctor, "doctor", "Doctor", Field{"fix", &C::Doctor::fix});
ZIB_CLI_DESC(C::EchoCommune, "_echo-commune", "EchoCommune", Field{"force", &C::EchoCommune::force},
             Field{"forward_to_self", &C::EchoCommune::forward_to_self},
             Field{"session_uuid", &C::EchoCommune::session_uuid},
             Field{"self_id", &C::EchoCommune::self_id},
             Field{"psyche_id", &C::EchoCommune::psyche_id});

using L = LiveCommands;
// Names at this level are looked up only in LiveCommands' variant, so "stop" and "list" here do
// not clash with the top-level ones.
ZIB_CLI_DESC(L::Start, "start", "Start", Field{"id", &L::Start::id},
             Field{"period", &L::Start::period});
ZIB_CLI_DESC(L::Stop, "stop", "Stop", Field{"id", &L::Stop::id}, Field{"all", &L::Stop::all});
ZIB_CLI_DESC(L::List, "list", "List", Field{"all", &L::List::all},
             Field{"offline", &L::List::offline}, Field{"here", &L::List::here});
ZIB_CLI_DESC(L::Commune, "commune", "Commune", Field{"self_id", &L::Commune::self_id});
ZIB_CLI_DESC(L::PulseWait, "pulse-wait", "PulseWait", Field{"seconds", &L::PulseWait::seconds});
ZIB_CLI_DESC(L::ListPsyches, "list-psyches", "ListPsyches");
ZIB_CLI_DESC(L::ContextSave, "context-save", "ContextSave",
             Field{"self_id", &L::ContextSave::self_id},
             Field{"summary", &L::ContextSave::summary});
ZIB_CLI_DESC(L::PsycheDownload, "psyche-download", "PsycheDownload",
             Field{"self_id", &L::PsycheDownload::self_id});
ZIB_CLI_DESC(L::ClearPsyche, "clear-psyche", "ClearPsyche",
             Field{"self_id", &L::ClearPsyche::self_id});
ZIB_CLI_DESC(L::Revive, "revive", "Revive", Field{"id", &L::Revive::id},
             Field{"period", &L::Revive::period});
ZIB_CLI_DESC(L::BootSpine, "boot-spine", "BootSpine", Field{"id", &L::BootSpine::id});
ZIB_CLI_DESC(L::Signoff, "signoff", "Signoff", Field{"id", &L::Signoff::id},
             Field{"has_psyche", &L::Signoff::has_psyche}, Field{"message", &L::Signoff::message});
ZIB_CLI_DESC(L::AmendSignoff, "amend-signoff", "AmendSignoff",
             Field{"self_id", &L::AmendSignoff::self_id},
             Field{"message", &L::AmendSignoff::message});
ZIB_CLI_DESC(L::Fork, "fork", "Fork", Field{"src", &L::Fork::src},
             Field{"new_id", &L::Fork::new_id}, Field{"period", &L::Fork::period});
ZIB_CLI_DESC(L::PickSpec, "pick-spec", "PickSpec", Field{"resolve", &L::PickSpec::resolve});

#undef ZIB_CLI_DESC

// ---- conversion -------------------------------------------------------------------------

using Result = std::optional<ConversionError>;

ConversionError missing_required(std::string_view id) {
    return {ConversionError::Kind::MissingRequiredArgument,
            fmt::format("the following required argument was not provided: {}", id)};
}

// Returns the first value filed for id, or null when none is; any later values are ignored.
const Value* single(const Matches& m, std::string_view id) {
    const std::vector<Value>* values = m.get(id);
    return values == nullptr || values->empty() ? nullptr : &values->front();
}

// The grammar and the value model disagreeing is a fault of the program, not of its input.
template <class T>
const T& as(const Value& v, std::string_view id) {
    // get_if checks the held alternative, so a mismatch throws logic_error instead of reading the
    // wrong type.
    if (const T* p = std::get_if<T>(&v)) return *p;
    throw std::logic_error(
        fmt::format("argument '{}' is filed with a type its field does not hold", id));
}

// Required fields: text, integers, flags.
template <class T>
void fill(const Matches& m, std::string_view id, T& out, Result& err) {
    // A required field with no value reports MissingRequiredArgument and keeps its default.
    const Value* v = single(m, id);
    if (v == nullptr) {
        err = missing_required(id);
        return;
    }
    out = as<T>(*v, id);
}

// Optional fields: absent when nothing is filed.
template <class T>
void fill(const Matches& m, std::string_view id, std::optional<T>& out, Result&) {
    // An absent value leaves the optional empty and is not an error.
    if (const Value* v = single(m, id)) out = as<T>(*v, id);
}

// Lists: every filed value in command-line order.
void fill(const Matches& m, std::string_view id, std::vector<std::string>& out, Result&) {
    // Values are appended in command-line order, and none filed leaves the vector empty.
    if (const std::vector<Value>* values = m.get(id))
        for (const Value& v : *values) out.push_back(as<std::string>(v, id));
}

// `Live`'s one field is the live command built from the matches of `live` themselves.
void fill(const Matches& m, std::string_view, LiveCommands& out, Result& err) {
    // build receives the subcommand's matches, so these are the matches of `live`, and their own
    // subcommand picks the live command. A failure becomes this field's error.
    auto built = LiveCommands::from_matches(m);
    if (built)
        out = std::move(*built);
    else
        err = std::move(built.error());
}

// T is value-initialized, so any field that is not filled keeps its default.
template <class T>
std::expected<T, ConversionError> build(const Matches& m) {
    T out{};
    Result err;
    // Folds over the fields in declaration order and skips every later fill once err is set, so
    // only the first missing field is reported.
    std::apply(
        [&](const auto&... f) { ((err ? void() : fill(m, f.id, out.*(f.member), err)), ...); },
        Desc<T>::fields());
    if (err) return std::unexpected(std::move(*err));
    return out;
}

// Builds the alternative of `V` whose command name is `name`; nothing when no name is equal.
template <class V, std::size_t I = 0>
std::optional<std::expected<V, ConversionError>> build_named(std::string_view name,
                                                             const Matches& m) {
    // Reached only after every alternative's name was compared without a match.
    if constexpr (I == std::variant_size_v<V>) {
        return std::nullopt;
    } else {
        using Alt = std::variant_alternative_t<I, V>;
        // Recursion at compile time makes one step per alternative, while the name comparison
        // happens at run time.
        if (Desc<Alt>::name != name) return build_named<V, I + 1>(name, m);
        auto built = build<Alt>(m);
        if (!built) return std::expected<V, ConversionError>(std::unexpected(built.error()));
        // in_place_index constructs the variant directly at position I.
        return std::expected<V, ConversionError>(V(std::in_place_index<I>, std::move(*built)));
    }
}

// True when any alternative's Desc name equals `name`; the || fold stops at the first match.
template <class V, std::size_t... I>
bool names_one_of(std::string_view name, std::index_sequence<I...>) {
    return ((Desc<std::variant_alternative_t<I, V>>::name == name) || ...);
}

template <class Wrapper>
std::expected<Wrapper, ConversionError> convert_level(const Matches& m) {
    using V = typename Wrapper::Variant;
    // A level with no subcommand is MissingSubcommand, an unknown name is InvalidSubcommand, and a
    // known name that fails to build passes on its own error.
    const auto sub = m.subcommand();
    if (!sub) {
        return std::unexpected(
            ConversionError{ConversionError::Kind::MissingSubcommand,
                            "a subcommand is required but one was not provided"});
    }
    // sub->second holds the named subcommand's matches, so fields are read from that level.
    auto built = build_named<V>(sub->first, *sub->second);
    // An empty outer optional means no alternative has this name.
    if (!built) {
        return std::unexpected(
            ConversionError{ConversionError::Kind::InvalidSubcommand,
                            fmt::format("the subcommand '{}' wasn't recognized", sub->first)});
    }
    if (!*built) return std::unexpected(std::move(built->error()));
    return Wrapper{std::move(**built)};
}

// ---- diagnostic text --------------------------------------------------------------------

std::string show(const std::string& v) { return base::utf8::debug_quoted(v); }
std::string show(const std::filesystem::path& v) { return base::utf8::debug_quoted(v.string()); }
std::string show(bool v) { return v ? "true" : "false"; }
std::string show(std::uint64_t v) { return std::to_string(v); }
std::string show(std::uint32_t v) { return std::to_string(v); }
// The nested live command prints through to_debug_string, so Live shows as
// Live(command=Start(...)).
std::string show(const LiveCommands& v) { return to_debug_string(v); }
// Defined after the plain overloads: show(*v) on standard types finds only the overloads already
// visible here.
template <class T>
std::string show(const std::optional<T>& v) {
    return v ? show(*v) : "none";
}
// Example: {"a","b"} prints as ["a", "b"].
std::string show(const std::vector<std::string>& v) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i)
        out += (i ? ", " : "") + base::utf8::debug_quoted(v[i]);
    return out + "]";
}

template <class T>
std::string debug(const T& value) {
    // Produces Variant(id=value, ...) in field order, each value through show. A struct with no
    // fields prints its variant name alone, such as Whoami.
    std::string out(Desc<T>::variant);
    std::string inner;
    std::apply(
        [&](const auto&... f) {
            ((inner +=
              (inner.empty() ? "" : ", ") + std::string(f.id) + "=" + show(value.*(f.member))),
             ...);
        },
        Desc<T>::fields());
    if (!inner.empty()) out += "(" + inner + ")";
    return out;
}

}  // namespace

std::expected<LiveCommands, ConversionError> LiveCommands::from_matches(const Matches& live) {
    return convert_level<LiveCommands>(live);
}

std::expected<Commands, ConversionError> Commands::from_matches(const Matches& root) {
    return convert_level<Commands>(root);
}

// True when name is the command word of any top-level alternative.
bool Commands::is_command_name(std::string_view name) {
    return names_one_of<Variant>(name, std::make_index_sequence<std::variant_size_v<Variant>>{});
}

Command Cli::command_tree() { return build_command_tree(); }

std::expected<Cli, ConversionError> Cli::from_matches(const Matches& root) {
    Cli out;
    const auto sub = root.subcommand();
    // A root subcommand that is not a command word leaves command empty instead of failing; only a
    // known name goes through conversion.
    if (sub && Commands::is_command_name(sub->first)) {
        auto command = Commands::from_matches(root);
        if (!command) return std::unexpected(std::move(command.error()));
        out.command = std::move(*command);
    }
    return out;
}

// Errors from parse_matches pass through unchanged. A conversion error becomes a UsageError whose
// text is render_usage_error's rendering of the message against the tree.
std::expected<Cli, ParseOutcome> Cli::parse_words(const std::vector<std::string>& words) {
    const Command tree = command_tree();
    auto matches = parse_matches(tree, words);
    if (!matches) return std::unexpected(std::move(matches.error()));
    auto cli = from_matches(*matches);
    if (!cli) {
        return std::unexpected(ParseOutcome{ParseOutcome::Kind::UsageError,
                                            render_usage_error(tree, {}, cli.error().message)});
    }
    return std::move(*cli);
}

// std::visit hands whichever alternative is held to debug.
std::string to_debug_string(const LiveCommands& commands) {
    return std::visit([](const auto& v) { return debug(v); }, commands.value);
}

std::string to_debug_string(const Commands& commands) {
    return std::visit([](const auto& v) { return debug(v); }, commands.value);
}

// With no command this gives "Cli(command=none)".
std::string to_debug_string(const Cli& cli) {
    return "Cli(command=" + (cli.command ? to_debug_string(*cli.command) : "none") + ")";
}

// Gives the command words as typed: "poll" for Poll, and for Live the live word as well, such as
// "live start".
std::string command_words(const Commands& commands) {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            std::string out(Desc<T>::name);
            if constexpr (std::is_same_v<T, Commands::Live>) {
                out += " ";
                out +=
                    std::visit([](const auto& l) { return Desc<std::decay_t<decltype(l)>>::name; },
                               v.command.value);
            }
            return out;
        },
        commands.value);
}

}  // namespace cli
