/*
 * Turns a parsed `Cli` into one handler call and returns the process exit status. `dispatch`
 * rejects an invocation that carries no command, then visits the `Commands` variant through
 * `run_command`, which calls one small handler per alternative; `Live` is visited again by
 * `run_live` over `LiveCommands`. Handlers pass typed fields on to the cmd, hooks and live
 * modules, first raising the usage errors the grammar cannot express. Hook commands return their
 * handler's status as it is, while every other command runs inside `answered`, so its status also
 * depends on standard output having taken everything written.
 */
#include "cli/dispatch.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/exit_status.hpp"
#include "base/utf8.hpp"
#include "cli/parser.hpp"
#include "cmd/cleanup.hpp"
#include "cmd/new_alarm.hpp"
#include "cmd/perch_commands.hpp"
#include "cmd/poll.hpp"
#include "cmd/ring.hpp"
#include "cmd/send.hpp"
#include "hooks/delivery.hpp"
#include "hooks/idle.hpp"
#include "hooks/qrt_setup.hpp"
#include "hooks/resume.hpp"
#include "hooks/session_end.hpp"
#include "hooks/session_start.hpp"
#include "hooks/version_changelog.hpp"
#include "live/boot_spine.hpp"
#include "live/commands.hpp"
#include "live/commune.hpp"
#include "live/context.hpp"
#include "live/fork.hpp"
#include "live/pick_spec.hpp"
#include "live/signoff.hpp"
#include "live/start.hpp"
#include "live/wrapper/echo_commune.hpp"
#include "live/wrapper/wrapper.hpp"
#include "platform/file_io.hpp"

namespace cli {

namespace {

// Merges several lambdas into one visitor whose `operator()` overloads are all in one set, so
// `std::visit` calls the lambda whose parameter type matches the held alternative.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
// Deduction guide: lets `Overloaded{...}` take its template arguments from the lambdas' types,
// which cannot be named.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// A usage error the grammar cannot see (that one of two arguments is needed, a word that must
// be true or false), told as the parser tells its own: the command's usage line, status 64.
int usage_error(const std::vector<std::string>& path, std::string_view message) {
    // `command_tree` builds the whole grammar anew on each call. `path` picks the subcommand whose
    // usage line is shown; for example `{"live", "stop"}` gives the usage of `live stop`, and an
    // empty path gives the root's.
    std::fputs(render_usage_error(Cli::command_tree(), path, message).c_str(), stderr);
    // The status is returned, not used to exit, so it passes back through the visit. For a
    // non-hook command it then goes through `answered` like any other status.
    return base::exit_status::kUsageError;
}

// Sign-off's optional word says whether the agent has a psyche: true or false.
std::optional<int> has_psyche_usage_error(const std::vector<std::string>& path,
                                          const std::optional<std::string>& has_psyche) {
    // A result that converts to true means the word was accepted and the caller goes on. Otherwise
    // the usage error's status comes back for the caller to return.
    if (live::signoff::parse_has_psyche(has_psyche)) return std::nullopt;
    // The user's word goes through `base::utf8::printable` before it is put into the message.
    return usage_error(path, fmt::format("invalid has_psyche '{}': expected true or false",
                                         base::utf8::printable(*has_psyche)));
}

// ---- handlers: one per command; each returns the process exit status ----------------------

int run_setup(const Commands::Setup& c) { return cmd::poll::run_setup(c.id, c.mode); }
// Copies every field into the poll options. The designated initializers must keep the order in
// which that options struct declares its fields.
int run_poll(const Commands::Poll& c) {
    // `timeout` is handed over unchanged as `timeout_ms`; nothing here converts its unit.
    return cmd::poll::run_poll({.id = c.id,
                                .mode = c.mode,
                                .setup = c.setup,
                                .live = c.live,
                                .psyche = c.psyche,
                                .timeout_ms = c.timeout,
                                .session_id = c.session_id,
                                .pulse_interval = c.pulse_interval,
                                .once = c.once});
}
// All four fields go through unchanged; `from` and `reply_to` may be absent.
int run_send(const Commands::Send& c) {
    return cmd::send::run_send(c.target, c.from, c.reply_to, c.deferred);
}
int run_ring(const Commands::Ring& c) {
    // The grammar shows FROM as optional; ring cannot wait for an answer without it.
    if (!c.from) return usage_error({"ring"}, "ring needs FROM, the perch that receives the reply");
    // `*c.from` is read only after the check above has returned on absence.
    return cmd::ring::run_ring(c.target, *c.from);
}
int run_list(const Commands::List& c) { return cmd::perch::run_list(c.all, c.offline, c.here); }
int run_whoami(const Commands::Whoami&) { return cmd::perch::run_whoami(); }
int run_stop(const Commands::Stop& c) {
    // The grammar cannot say "an id or --all"; the usage error is given here. Both together
    // parse, and the handler decides what they mean.
    if (!c.id && !c.all) return usage_error({"stop"}, "an <ID> or '--all' is required");
    // Both `id` and `all` may be set here; only the case with neither is rejected above.
    return cmd::perch::run_stop(c.id, c.all);
}
int run_cleanup_session(const Commands::CleanupSession& c) {
    // `cleanup_session` gives no status, so this handler always reports 0. Because this is not a
    // hook, `answered` can still turn that into a failure.
    cmd::cleanup::cleanup_session(c.session_id);
    return 0;
}
int run_qrt_setup(const Commands::QrtSetup&) { return hooks::qrt_setup::run(); }
int run_reboot(const Commands::Reboot& c) { return live::commands::run_reboot(c.id); }
int run_signoff(const Commands::Signoff& c) {
    // `signoff` and `stash` make the same call with no message. They differ only in the command
    // path shown in a usage error.
    if (const auto refused = has_psyche_usage_error({"signoff"}, c.has_psyche)) return *refused;
    // The message slot is always empty here; only `live signoff` carries one.
    return live::signoff::run(c.id, c.has_psyche, std::nullopt);
}
int run_stash(const Commands::Stash& c) {
    if (const auto refused = has_psyche_usage_error({"stash"}, c.has_psyche)) return *refused;
    // `stash` passes its fields exactly as `signoff` does above.
    return live::signoff::run(c.id, c.has_psyche, std::nullopt);
}
int run_reply(const Commands::Reply& c) { return cmd::send::run_reply(c.sender, c.my_id); }
int run_session_resume(const Commands::SessionResume&) { return hooks::resume::run(); }
int run_plugin_session_start(const Commands::PluginSessionStart&) {
    return hooks::session_start::run();
}
int run_new_alarm(const Commands::NewAlarm& c) {
    return cmd::new_alarm::run(c.self_id, c.time_spec, c.message_file, c.message);
}
int run_version_remind(const Commands::VersionRemind& c) {
    return hooks::version_changelog::run_version_remind(c.old);
}
int run_hook_subagent_start(const Commands::HookSubagentStart&) {
    return hooks::delivery::run_hook(hooks::delivery::HookEvent::SubagentStart);
}
int run_hook_subagent_stop(const Commands::HookSubagentStop&) {
    return hooks::delivery::run_hook(hooks::delivery::HookEvent::SubagentStop);
}
int run_list_working(const Commands::ListWorking& c) {
    return cmd::perch::run_list_working(c.self_id);
}
int run_psyche_wrapper(const Commands::PsycheWrapper& c) {
    return live::wrapper::run_psyche_wrapper(c.self_id, c.period, c.gen, c.session_name);
}
int run_spine_wrapper(const Commands::SpineWrapper& c) {
    return live::boot_spine::run_spine_wrapper(c.spine_id, c.touch_id);
}
int run_touch_wrapper(const Commands::TouchWrapper& c) {
    return live::boot_spine::run_touch_wrapper(c.spine_id, c.touch_id);
}
int run_hook_check(const Commands::HookCheck&) {
    return hooks::delivery::run_hook(hooks::delivery::HookEvent::PreToolUse);
}
int run_hook_idle(const Commands::HookIdle&) { return hooks::idle::run(); }
// The hook reads which session ended; its clean-up is the cleanup-session command's work.
int run_hook_session_end(const Commands::HookSessionEnd&) {
    // The clean-up is called with `true` as a second argument, while the cleanup-session command
    // passes only the session id.
    return hooks::session_end::run(
        [](const std::string& session) { cmd::cleanup::cleanup_session(session, true); });
}
int run_hook_prompt(const Commands::HookPrompt&) {
    return hooks::delivery::run_hook(hooks::delivery::HookEvent::UserPromptSubmit);
}
int run_doctor(const Commands::Doctor& c) { return cmd::perch::run_doctor(c.fix); }
int run_echo_commune(const Commands::EchoCommune& c) {
    // Forwards the five fields in the order the `EchoCommune` record declares them.
    return live::wrapper::echo_commune::run(c.force, c.forward_to_self, c.session_uuid, c.self_id,
                                            c.psyche_id);
}

int run_live_start(const LiveCommands::Start& c) { return live::start::run_start(c.id, c.period); }
int run_live_stop(const LiveCommands::Stop& c) {
    // The same "id or --all" rule as top-level `stop`, but the usage line is that of `live stop`
    // and the work goes to `live::commands::run_stop`.
    if (!c.id && !c.all) return usage_error({"live", "stop"}, "an <ID> or '--all' is required");
    return live::commands::run_stop(c.id, c.all);
}
int run_live_list(const LiveCommands::List& c) {
    return live::commands::run_list(c.all, c.offline, c.here);
}
int run_live_commune(const LiveCommands::Commune& c) {
    return live::commune::run_commune(c.self_id);
}
int run_live_pulse_wait(const LiveCommands::PulseWait& c) {
    return live::commands::run_pulse_wait(c.seconds);
}
int run_live_list_psyches(const LiveCommands::ListPsyches&) {
    return live::commands::run_list_psyches();
}
int run_live_context_save(const LiveCommands::ContextSave& c) {
    return live::context::run_context_save(c.self_id, c.summary);
}
int run_live_psyche_download(const LiveCommands::PsycheDownload& c) {
    return live::context::run_download(c.self_id);
}
int run_live_clear_psyche(const LiveCommands::ClearPsyche& c) {
    return live::commands::run_clear_psyche(c.self_id);
}
int run_live_revive(const LiveCommands::Revive& c) {
    return live::start::run_revive(c.id, c.period);
}
int run_live_boot_spine(const LiveCommands::BootSpine& c) {
    return live::boot_spine::run_boot_spine(c.id);
}
int run_live_signoff(const LiveCommands::Signoff& c) {
    // The same true/false check as top-level `signoff`. Unlike that command, the optional
    // `message` is forwarded.
    if (const auto refused = has_psyche_usage_error({"live", "signoff"}, c.has_psyche))
        return *refused;
    return live::signoff::run(c.id, c.has_psyche, c.message);
}
int run_live_amend_signoff(const LiveCommands::AmendSignoff& c) {
    return live::context::run_amend_signoff(c.self_id, c.message);
}
int run_live_fork(const LiveCommands::Fork& c) {
    return live::fork::run(c.src, c.new_id, c.period);
}
int run_live_pick_spec(const LiveCommands::PickSpec& c) { return live::pick_spec::run(c.resolve); }

// `std::visit` needs the visitor to accept every alternative. If a `LiveCommands` alternative is
// added without a lambda here, the code fails to compile rather than falling through.
int run_live(const Commands::Live& live) {
    return std::visit(
        Overloaded{
            [](const LiveCommands::Start& c) { return run_live_start(c); },
            [](const LiveCommands::Stop& c) { return run_live_stop(c); },
            [](const LiveCommands::List& c) { return run_live_list(c); },
            [](const LiveCommands::Commune& c) { return run_live_commune(c); },
            [](const LiveCommands::PulseWait& c) { return run_live_pulse_wait(c); },
            [](const LiveCommands::ListPsyches& c) { return run_live_list_psyches(c); },
            [](const LiveCommands::ContextSave& c) { return run_live_context_save(c); },
            [](const LiveCommands::PsycheDownload& c) { return run_live_psyche_download(c); },
            [](const LiveCommands::ClearPsyche& c) { return run_live_clear_psyche(c); },
            [](const LiveCommands::Revive& c) { return run_live_revive(c); },
            [](const LiveCommands::BootSpine& c) { return run_live_boot_spine(c); },
            [](const LiveCommands::Signoff& c) { return run_live_signoff(c); },
            [](const LiveCommands::AmendSignoff& c) { return run_live_amend_signoff(c); },
            [](const LiveCommands::Fork& c) { return run_live_fork(c); },
            [](const LiveCommands::PickSpec& c) { return run_live_pick_spec(c); }},
        live.command.value);
}

// The hooks answer Claude Code under a rule of their own: they never fail the host's call, and
// the delivery hook marks nothing delivered that it could not write.
template <class C>
constexpr bool kIsHook =
    std::is_same_v<C, Commands::SessionResume> || std::is_same_v<C, Commands::PluginSessionStart> ||
    std::is_same_v<C, Commands::HookCheck> || std::is_same_v<C, Commands::HookPrompt> ||
    std::is_same_v<C, Commands::HookIdle> || std::is_same_v<C, Commands::HookSubagentStart> ||
    std::is_same_v<C, Commands::HookSubagentStop> || std::is_same_v<C, Commands::HookSessionEnd>;

// A command has answered only once its answer is written: whatever its handler says, a command
// whose standard output did not take everything fails. A write that failed on its way (a long
// listing into a full disk or a closed pipe) ends the handler with the formatter's error; it is
// the same failure, not a crash.
template <class Handler>
int answered(Handler&& handler) {
    try {
        // `finish_stdout` gets the handler's status and returns the final one. For example, a
        // handler returning 0 whose output did not all get written ends with a failing status.
        return platform::file_io::finish_stdout(handler());
    } catch (const std::system_error&) {
        // A `system_error` while stdout's error indicator is clear did not come from writing the
        // answer. It is rethrown to `dispatch`'s caller instead of being treated as an output
        // failure.
        if (!std::ferror(stdout)) throw;
        // The status 1 stands in for the handler that was cut short, and it still goes through
        // `finish_stdout` so that the output failure is judged in the same way.
        return platform::file_io::finish_stdout(1);
    }
}

// Exhaustive over all 30 `Commands` alternatives, so adding one without a lambda here fails to
// compile. `Live` is handed on to the nested visit in `run_live`.
int run_command(const Commands::Variant& command) {
    return std::visit(
        Overloaded{
            [](const Commands::Setup& c) { return run_setup(c); },
            [](const Commands::Poll& c) { return run_poll(c); },
            [](const Commands::Send& c) { return run_send(c); },
            [](const Commands::Ring& c) { return run_ring(c); },
            [](const Commands::List& c) { return run_list(c); },
            [](const Commands::Whoami& c) { return run_whoami(c); },
            [](const Commands::Stop& c) { return run_stop(c); },
            [](const Commands::CleanupSession& c) { return run_cleanup_session(c); },
            [](const Commands::QrtSetup& c) { return run_qrt_setup(c); },
            [](const Commands::Reboot& c) { return run_reboot(c); },
            [](const Commands::Signoff& c) { return run_signoff(c); },
            [](const Commands::Stash& c) { return run_stash(c); },
            [](const Commands::Reply& c) { return run_reply(c); },
            [](const Commands::SessionResume& c) { return run_session_resume(c); },
            [](const Commands::PluginSessionStart& c) { return run_plugin_session_start(c); },
            [](const Commands::Live& c) { return run_live(c); },
            [](const Commands::NewAlarm& c) { return run_new_alarm(c); },
            [](const Commands::VersionRemind& c) { return run_version_remind(c); },
            [](const Commands::HookSubagentStart& c) { return run_hook_subagent_start(c); },
            [](const Commands::HookSubagentStop& c) { return run_hook_subagent_stop(c); },
            [](const Commands::ListWorking& c) { return run_list_working(c); },
            [](const Commands::PsycheWrapper& c) { return run_psyche_wrapper(c); },
            [](const Commands::SpineWrapper& c) { return run_spine_wrapper(c); },
            [](const Commands::TouchWrapper& c) { return run_touch_wrapper(c); },
            [](const Commands::HookCheck& c) { return run_hook_check(c); },
            [](const Commands::HookIdle& c) { return run_hook_idle(c); },
            [](const Commands::HookPrompt& c) { return run_hook_prompt(c); },
            [](const Commands::HookSessionEnd& c) { return run_hook_session_end(c); },
            [](const Commands::Doctor& c) { return run_doctor(c); },
            [](const Commands::EchoCommune& c) { return run_echo_commune(c); }},
        command);
}

}  // namespace

// Takes `Cli` by rvalue but only reads `cli.command`; nothing is moved out of it.
int dispatch(Cli&& cli) {
    // `command` is absent when the root matches named none of the command names. The empty path
    // below makes the usage error show the root's usage line.
    if (!cli.command) {
        std::fputs(render_usage_error(Cli::command_tree(), {},
                                      "a subcommand is required but one was not provided")
                       .c_str(),
                   stderr);
        return base::exit_status::kUsageError;
    }
    // `c` is a const reference, so `remove_cvref_t` strips it down to the plain alternative type
    // before `kIsHook` is checked. Without that, no type would match and no command would count as
    // a hook.
    const bool hook =
        std::visit([](const auto& c) { return kIsHook<std::remove_cvref_t<decltype(c)>>; },
                   cli.command->value);
    // Hooks skip `answered`: a failed stdout write does not change their status, and a
    // `system_error` they throw is not caught here.
    if (hook) return run_command(cli.command->value);
    return answered([&] { return run_command(cli.command->value); });
}

}  // namespace cli
