// The argument lists the program builds for its own children, and the hint texts shown to
// Claude, must parse to the commands their readers expect.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "cmd/poll.hpp"
#include "live/wrapper/inner_poll.hpp"
#include "live/wrapper/orphan.hpp"

namespace {

using Words = std::vector<std::string>;

// Prepends a program name because parse_words reads a whole argv with the program in front. A
// refusal, or a parse that yields no subcommand, becomes an exception carrying the parser's own
// text, so a test fails with that text instead of dereferencing an empty result.
cli::Commands parse_command(Words words) {
    words.insert(words.begin(), "zib");
    auto r = cli::Cli::parse_words(words);
    if (!r) throw std::runtime_error("refused: " + r.error().text);
    if (!r->command) throw std::runtime_error("no command");
    return std::move(*r->command);
}

template <class T>
T as(const cli::Commands& c) {
    // Takes one alternative out of the parsed command's variant. If the parser chose another
    // alternative, the thrown text shows what was really parsed, for example a Send where a Ring
    // was expected.
    if (const T* p = std::get_if<T>(&c.value)) return *p;
    throw std::runtime_error("parsed as " + cli::to_debug_string(c));
}

template <class T>
T as_live(const cli::Commands& c) {
    // Unwraps two levels: the outer command must be Live, and its nested command must be T. A
    // mismatch at either level reports the whole outer command.
    const auto live = as<cli::Commands::Live>(c);
    if (const T* p = std::get_if<T>(&live.command.value)) return *p;
    throw std::runtime_error("parsed as " + cli::to_debug_string(c));
}

// The psyche wrapper's inner poll, run with ZIB_UNDER_WRAPPER=1.
TEST(SelfInvocation, InnerPollOfThePsycheWrapper) {
    // The generated arguments for id "agent-psyche" with pulse 30 go straight into the parser. The
    // checks pin the result: a one-shot psyche listen poll with the pulse carried through, no
    // setup or live flag, no session id, and a timeout of 500.
    const auto poll = as<cli::Commands::Poll>(
        parse_command(live::wrapper::inner_poll::inner_poll_args("agent-psyche", 30)));
    EXPECT_EQ(poll.id, "agent-psyche");
    EXPECT_EQ(poll.mode, "listen");
    EXPECT_TRUE(poll.psyche);
    EXPECT_TRUE(poll.once);
    EXPECT_EQ(poll.pulse_interval, std::optional<std::uint64_t>{30});
    EXPECT_FALSE(poll.setup);
    EXPECT_FALSE(poll.live);
    EXPECT_EQ(poll.timeout, 500u);
    EXPECT_EQ(poll.session_id, std::nullopt);
}

// A poll re-run under a newer build keeps its id, even one that starts with "-", and its kind.
TEST(SelfInvocation, HandOffPoll) {
    struct Row {
        const char* id;
        bool psyche, live;
    };
    // The ids include ones that begin with "-" and ones spelled exactly like options ("--psyche",
    // "-h"). All of them must come back as the id, so handoff_argv has to place the id where the
    // parser cannot read it as an option.
    for (const Row& r : std::vector<Row>{{"me", true, false},
                                         {"-me", false, true},
                                         {"--psyche", false, false},
                                         {"-h", true, true}}) {
        SCOPED_TRACE(r.id);
        const auto poll =
            as<cli::Commands::Poll>(parse_command(cmd::poll::handoff_argv(r.id, r.live, r.psyche)));
        EXPECT_EQ(poll.id, r.id);
        EXPECT_EQ(poll.mode, "listen");
        EXPECT_EQ(poll.psyche, r.psyche);
        // Psyche overrides live. The row {"-h", true, true} expects live false, while {"-me",
        // false, true} expects live true.
        EXPECT_EQ(poll.live, r.live && !r.psyche);
        EXPECT_FALSE(poll.once);
        EXPECT_FALSE(poll.setup);
        EXPECT_EQ(poll.pulse_interval, std::nullopt);
    }
}

TEST(SelfInvocation, PsycheWrapper) {
    const auto w = as<cli::Commands::PsycheWrapper>(
        parse_command({"_psyche-wrapper", "agent", "600", "4294967295", "agent-s3"}));
    EXPECT_EQ(w.self_id, "agent");
    EXPECT_EQ(w.period, 600u);
    // 4294967295 is the largest 32-bit unsigned value, so the generation field must hold it
    // without wrapping.
    EXPECT_EQ(w.gen, 4294967295u);
    EXPECT_EQ(w.session_name, "agent-s3");
}

TEST(SelfInvocation, SpineAndTouchWrappers) {
    const auto s = as<cli::Commands::SpineWrapper>(parse_command({"_spine-wrapper", "sp", "to"}));
    EXPECT_EQ(s.spine_id, "sp");
    EXPECT_EQ(s.touch_id, "to");
    const auto t = as<cli::Commands::TouchWrapper>(parse_command({"_touch-wrapper", "sp", "to"}));
    EXPECT_EQ(t.spine_id, "sp");
    EXPECT_EQ(t.touch_id, "to");
}

// Every combination of the two flags, always standing before the three positionals.
TEST(SelfInvocation, EchoCommuneFlagCombinations) {
    struct Row {
        Words flags;
        bool force, forward;
    };
    // Five rows: both orders of the two flags, each flag alone, and neither flag.
    for (const Row& r : std::vector<Row>{{{"--force", "--forward-to-self"}, true, true},
                                         {{"--forward-to-self", "--force"}, true, true},
                                         {{"--force"}, true, false},
                                         {{"--forward-to-self"}, false, true},
                                         {{}, false, false}}) {
        Words words = {"_echo-commune"};
        words.insert(words.end(), r.flags.begin(), r.flags.end());
        words.insert(words.end(), {"uuid-123", "self_id", "psyche_id"});
        const auto e = as<cli::Commands::EchoCommune>(parse_command(words));
        EXPECT_EQ(e.force, r.force);
        EXPECT_EQ(e.forward_to_self, r.forward);
        EXPECT_EQ(e.session_uuid, "uuid-123");
        EXPECT_EQ(e.self_id, "self_id");
        EXPECT_EQ(e.psyche_id, "psyche_id");
    }
}

// The summariser a psyche wrapper starts for a Self that is gone: forced, never forwarded, and
// every value a value, even one that reads as a flag.
TEST(SelfInvocation, OrphanSummariser) {
    // The second value is spelled like the forward flag. build_orphan_fire_args must still keep it
    // a positional in all three places and leave forward_to_self off.
    for (const std::string value : {"12345678-1234-1234-1234-123456789012", "--forward-to-self"}) {
        const auto args = live::wrapper::orphan::build_orphan_fire_args(value, value, value);
        const auto e =
            as<cli::Commands::EchoCommune>(parse_command(Words(args.begin(), args.end())));
        EXPECT_TRUE(e.force);
        EXPECT_FALSE(e.forward_to_self);
        EXPECT_EQ(e.session_uuid, value);
        EXPECT_EQ(e.self_id, value);
        EXPECT_EQ(e.psyche_id, value);
    }
}

// The hints written for Claude: `deliver`/`send` with a target and the own id, `new-alarm`
// with "--" before the message, `poll ... --live`, `live context-save` and `live revive`.
TEST(SelfInvocation, HintTexts) {
    for (const char* verb : {"deliver", "send"}) {
        // Both verbs give the same Send command: the first word is the target and the second the
        // sender. Neither marks the message deferred.
        const auto s = as<cli::Commands::Send>(parse_command({verb, "bob", "alice"}));
        EXPECT_EQ(s.target, "bob");
        EXPECT_EQ(s.from, std::optional<std::string>{"alice"});
        EXPECT_FALSE(s.deferred);
    }
    // "ask" parses to a Ring command, with the first word as its target.
    const auto ring = as<cli::Commands::Ring>(parse_command({"ask", "bob", "alice"}));
    EXPECT_EQ(ring.target, "bob");

    const auto alarm = as<cli::Commands::NewAlarm>(
        parse_command({"new-alarm", "alice", "+1h", "--", "-check", "the", "--build"}));
    EXPECT_EQ(alarm.self_id, "alice");
    EXPECT_EQ(alarm.time_spec, "+1h");
    EXPECT_EQ(alarm.message, (std::vector<std::string>{"-check", "the", "--build"}));
    EXPECT_EQ(alarm.message_file, std::nullopt);

    const auto poll = as<cli::Commands::Poll>(parse_command({"poll", "alice", "listen", "--live"}));
    EXPECT_TRUE(poll.live);
    EXPECT_FALSE(poll.once);

    const auto save = as_live<cli::LiveCommands::ContextSave>(
        parse_command({"live", "context-save", "alice", "shipped", "the", "parser"}));
    EXPECT_EQ(save.self_id, "alice");
    EXPECT_EQ(save.summary, (std::vector<std::string>{"shipped", "the", "parser"}));

    const auto revive =
        as_live<cli::LiveCommands::Revive>(parse_command({"live", "revive", "alice"}));
    EXPECT_EQ(revive.id, "alice");
    // Without a period argument, revive leaves the period unset rather than filling in a default.
    EXPECT_EQ(revive.period, std::nullopt);
}

}  // namespace
