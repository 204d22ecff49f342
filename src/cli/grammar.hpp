#pragma once
// The grammar of the command line as plain data: one tree of commands and arguments that the
// parser reads words against and that help, usage lines and errors are rendered from.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

enum class Form {
    Positional,  // filled by position, in declaration order
    Option,      // --long VALUE, --long=VALUE (and -x VALUE when it has a short form)
    Flag,        // --long alone, no value
};

enum class Type {
    Text,  // any valid UTF-8 word, kept as typed
    Path,  // any word, kept as typed, never looked up
    U64,   // digits only, 0 ..= 18446744073709551615
    U32,   // digits only, 0 ..= 4294967295
    Flag,  // true when given
};

struct Arg {
    std::string id;  // field name and the key its value is filed under
    Form form = Form::Positional;
    Type type = Type::Text;
    bool required = false;                     // a positional of plain type without default
    std::optional<std::string> default_value;  // converted as if typed when absent
    bool trailing = false;                     // the last positional; swallows every later word
    char short_name = 0;                       // 0 when the argument has no one-letter form
    std::string help;                          // empty when the argument has no description
    std::vector<std::string> conflicts_with;   // ids of arguments that may not be given with it

    // The id with every "_" turned into "-".
    std::string long_name() const;
    // The id in capitals, as shown in usage lines.
    std::string value_name() const;
};

struct Command {
    std::string name;
    std::string about;
    bool hidden = false;               // parses and answers -h, but stays out of listings
    std::vector<std::string> aliases;  // hidden aliases, matched like the name
    std::vector<Arg> args;
    std::vector<Command> commands;  // non-empty only where a subcommand must follow
    std::string version;            // only the root has one

    // The subcommand whose name or alias is exactly `word`, or nullptr.
    const Command* find_command(std::string_view word) const;
    // The argument filed under `id`, or nullptr.
    const Arg* find_arg(std::string_view id) const;
};

// The whole grammar of `zib`, built anew on every call.
Command build_command_tree();

}  // namespace cli
