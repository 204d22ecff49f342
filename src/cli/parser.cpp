/*
 * Turns the program's words into `Matches` by walking the grammar tree, and renders help pages,
 * usage lines and usage errors from that same tree. `Parser::run` skips the program name and
 * enters `level`, which descends through commands that have subcommands until `leaf` reads the
 * arguments of one that has none; `pos_` is the cursor all these steps share and `path_` holds the
 * real names entered so far, which every error uses to choose its usage line. Help, version and
 * errors come back as the unexpected `ParseOutcome`, so parsing stops at the first of them.
 * `nearest_name` supplies the "a similar ... exists" tips.
 */
#include "cli/parser.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "base/ascii.hpp"
#include "base/exit_status.hpp"
#include "base/path_text.hpp"
#include "base/utf8.hpp"

namespace cli {

// Help and version output both exit with 0; only a usage error maps to the shared usage-error
// status.
int ParseOutcome::exit_status() const {
    return kind == Kind::UsageError ? base::exit_status::kUsageError : 0;
}

namespace {

// "help" is a built-in command at every level that has subcommands, never an entry of the grammar
// tree.
constexpr std::string_view kHelpCommand = "help";
constexpr std::string_view kHelpAbout = "Show this help or the help of the given command";
constexpr std::string_view kHelpFlagAbout = "Show help";
constexpr std::string_view kVersionFlagAbout = "Show the version";

// A word of two or more characters that begins with "-" is never a value.
bool looks_like_option(std::string_view word) { return word.size() >= 2 && word[0] == '-'; }

// Words are echoed back in messages; invalid UTF-8 must not reach the terminal raw.
std::string shown(std::string_view word) { return base::utf8::lossy(word); }

// Example: trailing "message" shows as "[MESSAGE]...", required "id" as "<ID>", and every other
// positional, including one with a default, as "[MODE]".
std::string positional_display(const Arg& a) {
    if (a.trailing) return fmt::format("[{}]...", a.value_name());
    if (a.required) return fmt::format("<{}>", a.value_name());
    return fmt::format("[{}]", a.value_name());
}

// How an argument is named in messages: "<ID>", "[MESSAGE]...", "--timeout <TIMEOUT>", "--once".
std::string arg_display(const Arg& a) {
    switch (a.form) {
        case Form::Positional:
            return positional_display(a);
        case Form::Option:
            return fmt::format("--{} <{}>", a.long_name(), a.value_name());
        case Form::Flag:
            break;
    }
    // Flag is the only case that leaves the switch, so this line produces "--once".
    return "--" + a.long_name();
}

// The commands named by `path`, root first. A "help" at a level with commands stands for the
// built-in help command; it ends the chain and sets `help_command`.
struct Resolved {
    std::vector<const Command*> chain;
    bool help_command = false;
    std::string prefix;  // "zib live", "zib live help" ...
};

// Stops without error at the first name it cannot follow or on reaching a leaf, so the result is
// the deepest command found; the prefix always takes the real name, even when an alias was looked
// up.
Resolved resolve(const Command& root, const std::vector<std::string>& path) {
    Resolved r;
    r.chain.push_back(&root);
    r.prefix = root.name;
    for (const std::string& name : path) {
        const Command& cur = *r.chain.back();
        // Checked before "help" is compared, so a word after a leaf never turns the path into the
        // help command.
        if (cur.commands.empty()) break;
        if (name == kHelpCommand) {
            r.help_command = true;
            r.prefix += " help";
            break;
        }
        const Command* next = cur.find_command(name);
        if (next == nullptr) break;
        r.chain.push_back(next);
        r.prefix += " " + next->name;
    }
    return r;
}

// Examples: "zib help [COMMAND]..." for the help command, "zib live <COMMAND>" for a level, "zib
// setup <ID> [MODE]" for a leaf without options; -h alone does not add "[OPTIONS]".
std::string usage_line(const Resolved& r) {
    if (r.help_command) return r.prefix + " [COMMAND]...";
    const Command& c = *r.chain.back();
    if (!c.commands.empty()) return r.prefix + " <COMMAND>";
    std::string out = r.prefix;
    const bool has_options = std::any_of(c.args.begin(), c.args.end(),
                                         [](const Arg& a) { return a.form != Form::Positional; });
    if (has_options) out += " [OPTIONS]";
    for (const Arg& a : c.args)
        if (a.form == Form::Positional) out += " " + positional_display(a);
    return out;
}

using Rows = std::vector<std::pair<std::string, std::string>>;

// The left column is padded to its widest text so the right column lines up; a row with empty
// right text is printed unpadded, and an empty section prints nothing, not even its title.
void append_section(std::string& out, std::string_view title, const Rows& rows) {
    if (rows.empty()) return;
    std::size_t width = 0;
    for (const auto& [left, right] : rows) width = std::max(width, left.size());
    out += fmt::format("\n{}:\n", title);
    for (const auto& [left, right] : rows) {
        if (right.empty())
            out += fmt::format("  {}\n", left);
        else
            out += fmt::format("  {:<{}}  {}\n", left, width, right);
    }
}

// Example: setup's "mode" has no help and default "listen", so it is described as "[default:
// listen]".
std::string described(const Arg& a) {
    if (!a.default_value) return a.help;
    const std::string def = fmt::format("[default: {}]", *a.default_value);
    return a.help.empty() ? def : a.help + " " + def;
}

// The help command gets a fixed page of its own. Any other command lists its visible subcommands
// followed by the built-in help entry, then positionals, then declared options with -h and, only
// where a version is set, -V after them.
std::string help_text(const Resolved& r) {
    const Command& c = *r.chain.back();
    std::string out;
    if (r.help_command) {
        out = fmt::format("{}\n\nUsage: {}\n", kHelpAbout, usage_line(r));
        append_section(out, "Arguments", {{"[COMMAND]...", "The command whose help to show"}});
        return out;
    }
    out = fmt::format("{}\n\nUsage: {}\n", c.about, usage_line(r));

    Rows commands;
    for (const Command& sub : c.commands)
        if (!sub.hidden) commands.emplace_back(sub.name, sub.about);
    if (!c.commands.empty()) commands.emplace_back(std::string(kHelpCommand), kHelpAbout);
    append_section(out, "Commands", commands);

    Rows arguments;
    for (const Arg& a : c.args)
        if (a.form == Form::Positional) arguments.emplace_back(positional_display(a), described(a));
    append_section(out, "Arguments", arguments);

    Rows options;
    for (const Arg& a : c.args) {
        if (a.form == Form::Positional) continue;
        // Options without a short form get four spaces so their long names line up with entries
        // that begin "-m, ".
        std::string left = a.short_name != 0 ? fmt::format("-{}, ", a.short_name) : "    ";
        left += arg_display(a);
        options.emplace_back(std::move(left), described(a));
    }
    options.emplace_back("-h, --help", kHelpFlagAbout);
    if (!c.version.empty()) options.emplace_back("-V, --version", kVersionFlagAbout);
    append_section(out, "Options", options);
    return out;
}

// Optimal string alignment distance: edits, with a swap of neighbours counted as one.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

// Rejects before multiplying whenever value * 10 + digit would exceed `max`, so the sum never
// wraps. With the U32 maximum, "4294967295" passes, while "4294967296" fails on its last digit
// since 429496729 > (4294967295 - 6) / 10 = 429496728. Leading zeros are accepted; a sign, space
// or empty word is rejected.
std::expected<std::uint64_t, std::string> read_unsigned(std::string_view word, std::uint64_t max) {
    if (word.empty()) return std::unexpected("a number is required");
    std::uint64_t value = 0;
    for (const char c : word) {
        if (c < '0' || c > '9') return std::unexpected("only the digits 0-9 are allowed");
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (max - digit) / 10) {
            return std::unexpected(fmt::format("the largest allowed value is {}", max));
        }
        value = value * 10 + digit;
    }
    return value;
}

// Converts one word by the argument's type; the error is the whole message.
std::expected<Value, std::string> convert(const Arg& a, std::string_view word) {
    // Every failure is one whole message naming the word and the argument, e.g. "invalid value 'x'
    // for '<SECONDS>': only the digits 0-9 are allowed".
    const auto invalid = [&](std::string_view why) {
        return std::unexpected(
            fmt::format("invalid value '{}' for '{}': {}", shown(word), arg_display(a), why));
    };
    switch (a.type) {
        case Type::Text:
            if (!base::utf8::valid(word)) return invalid("not valid UTF-8");
            return Value{std::string(word)};
        // Path words get no UTF-8 check of their own here; the conversion into a path is left to
        // base::path_text.
        case Type::Path:
            return Value{base::path_text::from_utf8(word)};
        case Type::U64: {
            auto v = read_unsigned(word, std::numeric_limits<std::uint64_t>::max());
            if (!v) return invalid(v.error());
            return Value{*v};
        }
        case Type::U32: {
            auto v = read_unsigned(word, std::numeric_limits<std::uint32_t>::max());
            if (!v) return invalid(v.error());
            // The cast keeps every bit because read_unsigned was capped at the U32 maximum.
            return Value{static_cast<std::uint32_t>(*v)};
        }
        case Type::Flag:
            break;
    }
    // The parser files flags as true or false itself; a Flag-typed argument converted here always
    // yields true.
    return Value{true};
}

class Parser {
  public:
    Parser(const Command& root, const std::vector<std::string>& words)
        : root_(root), words_(words) {}

    std::expected<Matches, ParseOutcome> run() {
        pos_ = 1;  // the program's name is never interpreted
        return level(root_);
    }

  private:
    // The usage line is chosen from `path_` as it stands when the error is raised, so it shows the
    // deepest command entered.
    std::unexpected<ParseOutcome> error(std::string_view message, std::string_view tip = {}) const {
        return std::unexpected(ParseOutcome{ParseOutcome::Kind::UsageError,
                                            render_usage_error(root_, path_, message, tip)});
    }
    std::unexpected<ParseOutcome> help(const std::vector<std::string>& path) const {
        return std::unexpected(ParseOutcome{ParseOutcome::Kind::Help, render_help(root_, path)});
    }

    // An empty suggestion means nearest_name found nothing close, and no tip is shown at all.
    static std::string tip_for(std::string_view kind, std::string_view suggestion) {
        if (suggestion.empty()) return {};
        return fmt::format("a similar {} exists: '{}'", kind, suggestion);
    }

    // Hidden commands are left out so tips never point at them; "help" is always offered because
    // every level accepts it.
    static std::vector<std::string> visible_commands(const Command& c) {
        std::vector<std::string> names;
        for (const Command& sub : c.commands)
            if (!sub.hidden) names.push_back(sub.name);
        names.emplace_back(kHelpCommand);
        return names;
    }

    // An unknown word where a command name must stand.
    std::unexpected<ParseOutcome> unknown_command(const Command& c, std::string_view word) const {
        return error(fmt::format("unrecognized command '{}'", shown(word)),
                     tip_for("command", nearest_name(word, visible_commands(c))));
    }

    // A word beginning with "-" that the command does not declare.
    // `next` is the positional a value would fill; the "--" tip is only for text values, since
    // no integer can begin with "-".
    std::unexpected<ParseOutcome> unknown_option(std::string_view word,
                                                 std::vector<std::string> long_names,
                                                 const Arg* next) const {
        // "--onse", "--onse=1" and "-once" all point at "--once".
        std::string_view name = word.substr(word.starts_with("--") ? 2 : 1);
        name = name.substr(0, name.find('='));
        std::string tip;
        // Names shorter than two characters, such as the "m" of "-m", are never matched against
        // the long names.
        if (name.size() >= 2) {
            const std::string near = nearest_name(name, long_names);
            if (!near.empty()) tip = tip_for("argument", "--" + near);
        }
        // Reached only when no near name was found and the word has a single dash; levels pass no
        // `next`, so words there never get this tip.
        if (tip.empty() && !word.starts_with("--") && next != nullptr &&
            (next->type == Type::Text || next->type == Type::Path)) {
            tip = fmt::format("to pass '{0}' as a value, use '-- {0}'", shown(word));
        }
        return error(fmt::format("unexpected argument '{}' found", shown(word)), tip);
    }

    // A level with commands under it (the root and `live`).
    std::expected<Matches, ParseOutcome> level(const Command& c) {
        // A level with no word after it shows its own help, which exits with 0, rather than an
        // error.
        if (pos_ >= words_.size()) return help(path_);
        const std::string& word = words_[pos_];
        if (word == "-h" || word == "--help") return help(path_);
        if (!c.version.empty() && (word == "-V" || word == "--version")) {
            return std::unexpected(ParseOutcome{ParseOutcome::Kind::Version,
                                                fmt::format("{} {}\n", c.name, c.version)});
        }
        // The word is consumed so help_command reads only the names after it.
        if (word == kHelpCommand) {
            ++pos_;
            return help_command(c);
        }
        // At a level the only options are -h/--help and, at the root, -V/--version, so those are
        // the only suggestion candidates.
        if (looks_like_option(word)) {
            std::vector<std::string> names{"help"};
            if (!c.version.empty()) names.emplace_back("version");
            return unknown_option(word, names, nullptr);
        }
        const Command* sub = c.find_command(word);
        if (sub == nullptr) return unknown_command(c, word);
        ++pos_;
        // The real name is recorded rather than the alias typed, so an error after `deliver` shows
        // the usage of `zib send`.
        path_.push_back(sub->name);
        auto inner = sub->commands.empty() ? leaf(*sub) : level(*sub);
        // Help, version or an error from below passes up unchanged; on success the inner matches
        // are wrapped, so each level holds only its subcommand.
        if (!inner) return inner;
        Matches out;
        out.set_subcommand(sub->name, std::move(*inner));
        return out;
    }

    // `help` followed by the names of the command whose help is wanted.
    std::expected<Matches, ParseOutcome> help_command(const Command& c) {
        // `target` is the command whose help is wanted, while `path_` gains "help" so errors show
        // the usage "zib ... help [COMMAND]...".
        std::vector<std::string> target = path_;
        const Command* cur = &c;
        path_.emplace_back(kHelpCommand);  // errors here show the usage of `help`
        for (; pos_ < words_.size(); ++pos_) {
            const std::string& word = words_[pos_];
            if (word == "-h" || word == "--help") return help(path_);
            if (looks_like_option(word)) return unknown_option(word, {"help"}, nullptr);
            // Once a leaf has been named, any further word is an error rather than part of the
            // help path.
            if (cur->commands.empty()) {
                return error(fmt::format("unexpected argument '{}' found", shown(word)));
            }
            // A "help" inside the chain asks for the page of the help command itself.
            if (word == kHelpCommand) {
                target.emplace_back(kHelpCommand);
                return help(target);
            }
            const Command* next = cur->find_command(word);
            if (next == nullptr) return unknown_command(*cur, word);
            target.push_back(next->name);
            cur = next;
        }
        // Running out of words shows the help of the deepest command named, so `zib help` alone
        // shows the root's help.
        return help(target);
    }

    // A command with arguments only.
    std::expected<Matches, ParseOutcome> leaf(const Command& c) {
        // Reads words until they run out, filling positionals in declaration order and handing
        // words that begin with "-" to take_option; after the loop it reports missing positionals
        // and conflicts, then files false for absent flags and the converted defaults.
        Matches out;
        std::vector<const Arg*> positionals;
        for (const Arg& a : c.args)
            if (a.form == Form::Positional) positionals.push_back(&a);

        // Every option and flag given is remembered, both to reject a repeat and to check
        // conflicts once all words are read.
        std::vector<const Arg*> given;  // options and flags, in the order they were given
        std::size_t next_positional = 0;
        const Arg* list = nullptr;
        bool options_ended = false;

        while (pos_ < words_.size()) {
            const std::string& word = words_[pos_++];
            if (list != nullptr) {
                // Once a trailing list has its first word, every later word belongs to it.
                auto v = convert(*list, word);
                if (!v) return error(v.error());
                out.add(list->id, std::move(*v));
                continue;
            }
            // Only the first "--" ends option reading; any later "--" is read as an ordinary
            // positional value.
            if (!options_ended && word == "--") {
                options_ended = true;
                continue;
            }
            if (!options_ended && looks_like_option(word)) {
                if (word == "-h" || word == "--help") return help(path_);
                // The positional a stray "-word" might have been meant for, used only for the "--
                // word" tip.
                const Arg* next =
                    next_positional < positionals.size() ? positionals[next_positional] : nullptr;
                if (auto failed = take_option(c, word, next, given, out)) return *failed;
                continue;
            }
            // A word left over once every positional is filled is an error, unless a trailing list
            // has started and takes it.
            if (next_positional >= positionals.size()) {
                return error(fmt::format("unexpected argument '{}' found", shown(word)));
            }
            const Arg& p = *positionals[next_positional];
            auto v = convert(p, word);
            if (!v) return error(v.error());
            out.add(p.id, std::move(*v));
            // A trailing positional stays the target; setting `list` sends every later word to it
            // before any other check is made.
            if (p.trailing)
                list = &p;
            else
                ++next_positional;
        }

        // Missing required positionals are reported together; once a trailing list has started,
        // every positional before it has been filled, so there is nothing to check.
        std::string missing;
        if (list == nullptr) {
            for (std::size_t i = next_positional; i < positionals.size(); ++i)
                if (positionals[i]->required) missing += "\n  " + arg_display(*positionals[i]);
        }
        if (!missing.empty()) {
            return error("the following required arguments were not provided:" + missing);
        }
        // Runs only when every required positional is present, so a missing argument is reported
        // before a conflict.
        if (auto failed = check_conflicts(given)) return *failed;

        // Absent flags read false; absent defaults are converted as if typed.
        for (const Arg& a : c.args) {
            // Only arguments with nothing filed are touched, so a given value is never replaced;
            // optional positionals and options without a default stay absent.
            if (out.get(a.id) != nullptr) continue;
            if (a.form == Form::Flag) {
                out.add(a.id, false);
            } else if (a.default_value) {
                auto v = convert(a, *a.default_value);
                if (!v) return error(v.error());  // a grammar fault; shown rather than hidden
                out.add(a.id, std::move(*v));
            }
        }
        return out;
    }

    // Reads one word beginning with "-" (and, for an option without "=", the next word).
    // `next` is the positional the word might have been meant for.
    std::optional<std::unexpected<ParseOutcome>> take_option(const Command& c,
                                                             const std::string& word,
                                                             const Arg* next,
                                                             std::vector<const Arg*>& given,
                                                             Matches& out) {
        // Finds the argument the word names, rejects a repeat, and files either true for a flag or
        // the converted value, which may come from the next word; returns an error or nullopt on
        // success.
        const Arg* a = nullptr;
        std::optional<std::string> attached;
        if (word.starts_with("--")) {
            const std::string_view body = std::string_view(word).substr(2);
            const std::size_t eq = body.find('=');
            const std::string_view name = body.substr(0, eq);
            // An empty "--name=" attaches the empty text, which a text option accepts and a number
            // rejects with "a number is required".
            if (eq != std::string_view::npos) attached = std::string(body.substr(eq + 1));
            // Compared with long names, so "--session_id" does not match the id "session_id"; the
            // last matching candidate wins.
            for (const Arg& cand : c.args)
                if (cand.form != Form::Positional && cand.long_name() == name) a = &cand;
        } else {
            // Only "-m" alone: a glued "-mVALUE" would turn a mistyped "-message" into the
            // message "essage".
            for (const Arg& cand : c.args)
                if (cand.short_name != 0 && word.size() == 2 && cand.short_name == word[1])
                    a = &cand;
        }
        if (a == nullptr) {
            std::vector<std::string> long_names;
            for (const Arg& cand : c.args)
                if (cand.form != Form::Positional) long_names.push_back(cand.long_name());
            long_names.emplace_back("help");
            return unknown_option(word, long_names, next);
        }
        // Each option can be given once, so at most one value is ever filed under an option's id.
        if (std::find(given.begin(), given.end(), a) != given.end()) {
            return error(
                fmt::format("the argument '{}' cannot be used more than once", arg_display(*a)));
        }
        given.push_back(a);

        if (a->form == Form::Flag) {
            if (attached) {
                return error(fmt::format("unexpected value '{}' for '{}': it takes no value",
                                         shown(*attached), arg_display(*a)));
            }
            out.add(a->id, true);
            return std::nullopt;
        }
        if (!attached) {
            // A next word that looks like an option is never taken as the value; for non-number
            // options the tip shows the "--name=value" spelling, which numbers never need since
            // none begins with "-".
            if (pos_ >= words_.size() || looks_like_option(words_[pos_])) {
                std::string tip;
                if (pos_ < words_.size() && a->type != Type::U64 && a->type != Type::U32) {
                    tip = fmt::format("to give a value that begins with '-', write '--{}={}'",
                                      a->long_name(), shown(words_[pos_]));
                }
                return error(
                    fmt::format("a value is required for '{}' but none was given", arg_display(*a)),
                    tip);
            }
            // The value word is consumed here, so leaf continues with the word after it.
            attached = words_[pos_++];
        }
        auto v = convert(*a, *attached);
        if (!v) return error(v.error());
        out.add(a->id, std::move(*v));
        return std::nullopt;
    }

    // Two given arguments of which one names the other as a conflict.
    std::optional<std::unexpected<ParseOutcome>> check_conflicts(
        const std::vector<const Arg*>& given) const {
        // True when x lists y's id among the arguments it conflicts with.
        const auto names = [](const Arg& x, const Arg& y) {
            return std::find(x.conflicts_with.begin(), x.conflicts_with.end(), y.id) !=
                   x.conflicts_with.end();
        };
        // Each pair is tried once, later against earlier, so the message names the argument given
        // second: `list --all --offline` reports that '--offline' cannot be used with '--all'.
        for (std::size_t i = 0; i < given.size(); ++i) {
            for (std::size_t j = 0; j < i; ++j) {
                const Arg& later = *given[i];
                const Arg& earlier = *given[j];
                if (names(later, earlier) || names(earlier, later)) {
                    return error(fmt::format("the argument '{}' cannot be used with '{}'",
                                             arg_display(later), arg_display(earlier)));
                }
            }
        }
        return std::nullopt;
    }

    // Held by reference, so the grammar and the words must outlive the Parser; parse_matches uses
    // it only within one call.
    const Command& root_;
    const std::vector<std::string>& words_;
    std::size_t pos_ = 1;
    // Real names of the commands entered so far, root excluded; resolve turns this back into a
    // prefix such as "zib live start".
    std::vector<std::string> path_;
};

}  // namespace

// Help and version requests come back as unexpected values too, carrying text ready to print and
// the kind that decides the exit status.
std::expected<Matches, ParseOutcome> parse_matches(const Command& root,
                                                   const std::vector<std::string>& words) {
    return Parser(root, words).run();
}

// An unknown word in `path` just ends the resolution, so the help shown is that of the command
// before it.
std::string render_help(const Command& root, const std::vector<std::string>& path) {
    return help_text(resolve(root, path));
}

// Prints the error line, an optional tip, the usage of the command reached, and a pointer to
// --help at that same command.
std::string render_usage_error(const Command& root, const std::vector<std::string>& path,
                               std::string_view message, std::string_view tip) {
    const Resolved r = resolve(root, path);
    std::string out = fmt::format("error: {}\n", message);
    if (!tip.empty()) out += fmt::format("\n  tip: {}\n", tip);
    out += fmt::format("\nUsage: {}\n\nFor more information, try '{} --help'.\n", usage_line(r),
                       r.prefix);
    return out;
}

// Compares case-insensitively but returns the candidate in its own spelling; only a strictly
// smaller distance replaces the best, so ties go to the earliest candidate. Example: "onse"
// against "once" gives distance 1 and 1 * 3 <= 4, so "once" is returned.
std::string nearest_name(std::string_view word, const std::vector<std::string>& candidates) {
    const std::string w = base::ascii::lower(word);
    if (w.empty()) return {};
    std::string best;
    std::size_t best_distance = std::numeric_limits<std::size_t>::max();
    for (const std::string& cand : candidates) {
        const std::string c = base::ascii::lower(cand);
        const std::size_t d = edit_distance(w, c);
        // Close enough: about one edit in three letters, or the start of a longer name.
        const bool near =
            d * 3 <= std::max<std::size_t>(c.size(), 3) || (w.size() >= 3 && c.starts_with(w));
        if (near && d < best_distance) {
            best = cand;
            best_distance = d;
        }
    }
    return best;
}

}  // namespace cli
