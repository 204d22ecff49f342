// From generic matches to typed commands, with matches built by hand; and the dispatch of a
// record without a command.
#include <gtest/gtest.h>

#include <stdexcept>

#include "cli/cli.hpp"
#include "cli/dispatch.hpp"

namespace {

using cli::ConversionError;
using cli::Matches;

// Builds matches holding only the named subcommand and its own matches, one level of the tree the
// conversions walk.
Matches with_sub(std::string name, Matches sub) {
    Matches m;
    m.set_subcommand(std::move(name), std::move(sub));
    return m;
}

// A missing command is reported the same way at the top, under live, and when live itself is given
// with nothing under it.
TEST(Conversion, NoSubcommand) {
    for (const auto& r : {cli::Commands::from_matches(Matches{}).error(),
                          cli::LiveCommands::from_matches(Matches{}).error(),
                          cli::Commands::from_matches(with_sub("live", Matches{})).error()}) {
        EXPECT_EQ(r.kind, ConversionError::Kind::MissingSubcommand);
        EXPECT_EQ(r.message, "a subcommand is required but one was not provided");
    }
}

TEST(Conversion, UnknownSubcommand) {
    // deliver is an alias in the grammar, but from_matches does not accept it as a name;
    // parse_words does, as the last test shows.
    const auto top = cli::Commands::from_matches(with_sub("deliver", Matches{}));
    ASSERT_FALSE(top);
    EXPECT_EQ(top.error().kind, ConversionError::Kind::InvalidSubcommand);
    EXPECT_EQ(top.error().message, "the subcommand 'deliver' wasn't recognized");

    const auto live =
        cli::Commands::from_matches(with_sub("live", with_sub("timed-pulse", Matches{})));
    ASSERT_FALSE(live);
    EXPECT_EQ(live.error().kind, ConversionError::Kind::InvalidSubcommand);
    EXPECT_EQ(live.error().message, "the subcommand 'timed-pulse' wasn't recognized");
}

TEST(Conversion, FirstMissingRequiredFieldInFieldOrder) {
    Matches echo;
    echo.add("force", true);
    echo.add("forward_to_self", false);
    echo.add("self_id", std::string("self"));  // session_uuid and psyche_id missing
    // Fields are checked in declaration order and the first gap wins, so session_uuid is reported
    // although psyche_id is also absent.
    const auto r = cli::Commands::from_matches(with_sub("_echo-commune", echo));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ConversionError::Kind::MissingRequiredArgument);
    EXPECT_EQ(r.error().message, "the following required argument was not provided: session_uuid");

    // Flags and defaulted fields are required too: the parser always files them.
    Matches poll;
    poll.add("id", std::string("me"));
    poll.add("mode", std::string("listen"));
    EXPECT_EQ(cli::Commands::from_matches(with_sub("poll", poll)).error().message,
              "the following required argument was not provided: setup");

    // Under `live`, the error of the live conversion is the error.
    EXPECT_EQ(cli::Commands::from_matches(with_sub("live", with_sub("pulse-wait", Matches{})))
                  .error()
                  .message,
              "the following required argument was not provided: seconds");
}

TEST(Conversion, OptionalAbsentListsInOrder) {
    Matches alarm;
    alarm.add("self_id", std::string("a"));
    alarm.add("time_spec", std::string("+1h"));
    alarm.add("message", std::string("two"));
    alarm.add("message", std::string("words"));
    // Values filed repeatedly under one id collect into a list in filing order, and an absent
    // optional prints as none.
    const auto r = cli::Commands::from_matches(with_sub("new-alarm", alarm));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(cli::to_debug_string(*r),
              "NewAlarm(self_id=\"a\", time_spec=\"+1h\", message_file=none, "
              "message=[\"two\", \"words\"])");

    Matches save;
    save.add("self_id", std::string("a"));
    // An absent trailing list converts to an empty list rather than an error.
    const auto live = cli::Commands::from_matches(with_sub("live", with_sub("context-save", save)));
    ASSERT_TRUE(live);
    EXPECT_EQ(cli::to_debug_string(*live), "Live(command=ContextSave(self_id=\"a\", summary=[]))");
}

TEST(Conversion, CliKeepsOnlyTheTwentyNineNames) {
    // Cli, unlike Commands, accepts no command and leaves command empty; help also yields no
    // command, while a real command's conversion error still comes through.
    const auto none = cli::Cli::from_matches(Matches{});
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->command);
    const auto help = cli::Cli::from_matches(with_sub("help", Matches{}));
    ASSERT_TRUE(help);
    EXPECT_EQ(cli::to_debug_string(*help), "Cli(command=none)");
    const auto failing = cli::Cli::from_matches(with_sub("version-remind", Matches{}));
    ASSERT_FALSE(failing);
    EXPECT_EQ(failing.error().message, "the following required argument was not provided: old");
    const auto ok = cli::Cli::from_matches(with_sub("whoami", Matches{}));
    ASSERT_TRUE(ok);
    EXPECT_EQ(cli::to_debug_string(*ok), "Cli(command=Whoami)");
}

// A value filed with another type than its field holds is a fault of the program.
TEST(Conversion, GrammarAndModelDisagreeingIsAFault) {
    Matches wrapper;
    wrapper.add("self_id", std::string("a"));
    wrapper.add("period", std::string("60"));
    // period arrives as text where the field holds a u64; a logic_error is expected, not a
    // ConversionError, although gen and session_name are missing as well.
    EXPECT_THROW((void)cli::Commands::from_matches(with_sub("_psyche-wrapper", wrapper)),
                 std::logic_error);
}

TEST(Conversion, IsCommandName) {
    const cli::Command root = cli::Cli::command_tree();
    // Every top-level name in the grammar is a command name.
    for (const cli::Command& c : root.commands)
        EXPECT_TRUE(cli::Commands::is_command_name(c.name)) << c.name;
    // Aliases, help, other letter case, prefixes, two-word paths, live subcommand names and
    // trailing blanks are not.
    for (const char* w : {"deliver", "ask", "help", "", "POLL", "pol", "start", "live start",
                          "timed-pulse", "poll "}) {
        EXPECT_FALSE(cli::Commands::is_command_name(w)) << w;
    }
}

TEST(Conversion, DebugTextEscapes) {
    Matches send;
    send.add("target", std::string("a\"b\\c\nd"));
    send.add("deferred", false);
    const auto r = cli::Commands::from_matches(with_sub("send", send));
    ASSERT_TRUE(r);
    // Quotes, backslashes and newlines in text fields are escaped in C style in the debug text.
    EXPECT_EQ(cli::to_debug_string(*r),
              "Send(target=\"a\\\"b\\\\c\\nd\", from=none, reply_to=none, deferred=false)");
}

TEST(Dispatch, RecordWithoutCommandIsAUsageError) {
    testing::internal::CaptureStderr();
    // A Cli with no command is refused at dispatch with status 64, the usage-error status, and the
    // missing-subcommand message on stderr.
    const int status = cli::dispatch(cli::Cli{});
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 64);
    EXPECT_NE(err.find("a subcommand is required but one was not provided"), std::string::npos);
}

TEST(Dispatch, CommandWordsNameTheCommandAsTyped) {
    // The first word is the program name; command_words gives the canonical name for an alias and
    // joins a nested path with a space.
    auto r = cli::Cli::parse_words({"zib", "deliver", "x"});
    ASSERT_TRUE(r);
    EXPECT_EQ(cli::command_words(*r->command), "send");
    r = cli::Cli::parse_words({"zib", "live", "fork", "a", "b"});
    ASSERT_TRUE(r);
    EXPECT_EQ(cli::command_words(*r->command), "live fork");
}

}  // namespace
