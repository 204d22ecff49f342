#include "live/start.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>

#include "base/id_validate.hpp"
#include "base/path_text.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "live/agent_lock.hpp"
#include "platform/env.hpp"
#include "platform/env_names.hpp"
#include "platform/file_io.hpp"
#include "platform/local_time.hpp"
#include "platform/process.hpp"
#include "platform/self_exe.hpp"
#include "platform/spawn.hpp"
#include "state/agent_ids.hpp"
#include "state/perch.hpp"
#include "state/perch_record.hpp"
#include "state/psyche_status.hpp"
#include "state/zibery.hpp"

namespace live::start {

namespace {

std::expected<void, std::string> valid(std::string_view id) {
    if (auto v = base::id_validate::validate_live_agent_id(id); !v)
        return std::unexpected(v.error().message());
    return {};
}

// A live agent's Self may take over a plain session's perch, never a psyche's, a spine's or a
// touch loop's; its psyche's perch must be a psyche's. Another role's perch would be rewritten
// and its owner taken down by the agent's stop.
std::optional<std::string> self_refusal(const std::string& self,
                                        const state::perch_record::InfoJson& record) {
    using state::perch_record::PerchState;
    if (record.state != PerchState::Psyche && record.state != PerchState::Spine &&
        record.state != PerchState::Touch)
        return std::nullopt;
    return fmt::format("perch '{}' belongs to a {}, not to a live agent's Self", self,
                       state::perch_record::json_name(record.state));
}

std::optional<std::string> psyche_refusal(const std::string& self, const std::string& psyche,
                                          const state::perch_record::InfoJson& record) {
    if (record.state == state::perch_record::PerchState::Psyche) return std::nullopt;
    return fmt::format("perch '{}' belongs to a {}, not to the psyche of {}", psyche,
                       state::perch_record::json_name(record.state), self);
}

// A first look, which writes nothing: the common refusal leaves both perches as they were.
std::expected<void, std::string> perches_fit(const std::string& self, const std::string& psyche) {
    if (const auto record = state::perch_record::read_info(state::perch::files(self).info()))
        if (auto refused = self_refusal(self, *record)) return std::unexpected(*refused);
    if (const auto record = state::perch_record::read_info(state::perch::files(psyche).info()))
        if (auto refused = psyche_refusal(self, psyche, *record)) return std::unexpected(*refused);
    return {};
}

}  // namespace

std::expected<void, std::string> host_program_found() {
    if (platform::spawn::find_program(kHostProgram)) return {};
    // Without it the wrapper would start, say nothing, and answer no message ever.
    return std::unexpected(fmt::format(
        "cannot start the psyche: its host program `{}` (Claude Code) is not found on PATH; "
        "install Claude Code or put its folder on PATH, then try again",
        kHostProgram));
}

void relocate_log_file(const fs::path& source, const fs::path& dest_dir,
                       std::string_view file_name) {
    // The log is this program's own file: a link in its place is neither copied nor emptied.
    constexpr std::size_t kMaxLogBytes = 64 << 20;
    const auto text = platform::file_io::read_regular_file(source, kMaxLogBytes,
                                                           platform::file_io::Links::Refuse);
    if (!text) return;
    std::error_code ec;
    fs::create_directories(dest_dir, ec);
    // An earlier relocated copy is kept: the new text goes after it.
    {
        std::ofstream out(dest_dir / base::path_text::from_utf8(file_name),
                          std::ios::binary | std::ios::app);
        if (!out) return;
        out.write(text->data(), static_cast<std::streamsize>(text->size()));
        out.flush();
        if (!out) return;
    }
    (void)platform::file_io::empty_file(source);
}

std::string session_name(std::string_view self_id, std::uint32_t gen, int hour, int minute) {
    return fmt::format("{}-psyche-{}-{:02}-{:02}", self_id, gen, hour, minute);
}

std::vector<std::string> wrapper_args(std::string_view self_id, std::uint64_t period,
                                      std::uint32_t gen, std::string_view session_name) {
    return {"_psyche-wrapper",    "--",
            std::string(self_id), std::to_string(period),
            std::to_string(gen),  std::string(session_name)};
}

std::expected<std::uint64_t, std::string> checked_period(std::optional<std::uint64_t> period) {
    const std::uint64_t secs = period.value_or(kDefaultPeriodSecs);
    if (secs < kMinPeriodSecs)
        return std::unexpected(
            fmt::format("--period must be at least {} seconds (got {})", kMinPeriodSecs, secs));
    return secs;
}

Generation claim_generation(std::string_view self_id) {
    const auto status = state::psyche_status::read_psyche_status(self_id);
    const std::uint32_t gen =
        !status ? 1u : (status->generation == UINT32_MAX ? UINT32_MAX : status->generation + 1);
    const std::int64_t now = base::time::now_epoch_secs();
    const std::tm local =
        platform::local_time::local(now).value_or(platform::local_time::Local{}).fields;
    Generation claimed{gen, session_name(self_id, gen, local.tm_hour, local.tm_min)};
    (void)state::psyche_status::write_psyche_status(
        self_id, {.generation = claimed.gen,
                  .session_name = claimed.session_name,
                  .last_started = platform::local_time::format_local_iso_offset(now).value_or("")});
    return claimed;
}

std::expected<Started, std::string> start_agent(std::string_view self_id,
                                                const StartOptions& options) {
    const std::string self(self_id);
    const std::string psyche = state::zibery::psyche_id(self);
    // One rule, checked before anything is written: the psyche's id is then valid too.
    if (auto v = valid(self); !v) return std::unexpected(v.error());
    // The wrapper started here would stay in this job and could not start its polls: it would
    // end at its first one, after this command said it started.
    if (!platform::spawn::children_can_leave_job())
        return std::unexpected(
            "cannot start the psyche wrapper here: this process runs in a job that keeps its "
            "children in it; start the agent from a shell outside that job");
    if (auto fits = perches_fit(self, psyche); !fits) return std::unexpected(fits.error());
    const auto period = checked_period(options.period);
    if (!period) return std::unexpected(period.error());
    if (auto host = host_program_found(); !host) return std::unexpected(host.error());

    auto launch = agent_lock::Launch::take(self);
    if (!launch) return std::unexpected(launch.error().message);
    if (launch->wrapper_running() && !options.revive) {
        const auto record = agent_lock::read_pid_file(self);
        return std::unexpected(fmt::format(
            "live agent {} is already running (wrapper pid {}); `live revive {}` restarts it", self,
            record ? std::to_string(record->pid) : std::string("unknown"), self));
    }
    // The first look again, now as the claim that keeps a spine's boot (or another launcher)
    // from taking either perch for another role meanwhile.
    using state::perch_record::PerchState;
    if (auto claimed = state::perch::claim(
            self, PerchState::Live, [&](const auto& record) { return self_refusal(self, record); });
        !claimed)
        return std::unexpected(claimed.error());
    if (auto claimed = state::perch::claim(
            psyche, PerchState::Psyche,
            [&](const auto& record) { return psyche_refusal(self, psyche, record); });
        !claimed)
        return std::unexpected(claimed.error());
    // The running wrapper of a revive, or what a dead one left running: no two loops may ever
    // serve the agent.
    launch->end_agent_processes();

    if (options.bump)
        state::agent_ids::bump(self, options.revive ? state::agent_ids::BumpKind::Revive
                                                    : state::agent_ids::BumpKind::Start);

    const auto self_files = state::perch::files(self);
    // A Self whose processes are all gone (its session ended) is set up anew, so it names the
    // Claude Code process and session this start runs in.
    if (!state::perch::is_online(self)) {
        if (auto w = state::perch::bring_online(self, "listen", PerchState::Live); !w)
            return std::unexpected(w.error());
    } else if (const auto record = state::perch_record::read_info(self_files.info())) {
        // A Self already listening becomes a live agent; its poll and pid stay as they are.
        const auto w = state::perch::edit_record(self_files.folder, [](auto& edited) {
            if (edited.state == PerchState::Live) return false;
            edited.state = PerchState::Live;
            return true;
        });
        if (!w) return std::unexpected(w.error());
        // A poll that outlived its session: the wrapper judges the Self by its session, so this
        // start's session takes it over rather than have the new wrapper sign the agent off.
        if (!state::perch::session_lives(*record,
                                         platform::file_io::mtime_epoch(self_files.info())))
            if (auto a = state::perch::adopt_session(
                    self_files.folder, platform::env::get(platform::env_name::ZIB_SESSION_ID));
                !a)
                return std::unexpected(a.error());
    }
    // The wrapper's loop ends as soon as the psyche's ready file is missing.
    if (auto w = state::perch::bring_online(psyche, "listen", PerchState::Psyche); !w)
        return std::unexpected(w.error());

    relocate_log_file(state::zibery::wrapper_log_file(self), state::zibery::psyche_dir(),
                      self + ".log");

    const Generation generation = claim_generation(self);
    Started started{
        .gen = generation.gen, .session_name = generation.session_name, .period = *period};
    const auto pid =
        launch->start_wrapper(platform::self_exe::path_or_name(),
                              wrapper_args(self, started.period, started.gen, started.session_name),
                              agent_lock::environment_for(self));
    if (!pid) {
        state::perch::take_offline(state::perch::files(psyche).folder);
        return std::unexpected(fmt::format("cannot start the psyche wrapper: {}", pid.error()));
    }
    started.wrapper_pid = *pid;
    return started;
}

std::optional<std::string> life_tie_notice(std::string_view self_id) {
    const auto record = state::perch_record::read_info(state::perch::files(self_id).info());
    if (!record || !record->parent_pid) return std::nullopt;
    const auto name = platform::process::process_name(*record->parent_pid);
    if (name && platform::process::is_claude_name(*name)) return std::nullopt;
    return fmt::format(
        "zib: no Claude Code process was found above this command, so live agent {}'s Self is "
        "tied to process {} ({}): when that process ends, the agent signs itself off. Start it "
        "from the Claude Code session it belongs to to tie it to that session.",
        self_id, *record->parent_pid, base::utf8::printable(name.value_or("ended already")));
}

namespace {

int run(const std::string& id, std::optional<std::uint64_t> period, bool revive) {
    auto started = start_agent(id, {.period = period, .revive = revive});
    if (!started) {
        std::fflush(stdout);
        fmt::print(stderr, "{}\n", started.error());
        return 1;
    }
    fmt::print("{} {} (psyche {}-psyche, wrapper pid {}, gen {}, session {}, period {}s)\n",
               revive ? "Revived" : "Started", id, id, started->wrapper_pid, started->gen,
               started->session_name, started->period);
    std::fflush(stdout);
    if (const auto notice = life_tie_notice(id)) fmt::print(stderr, "{}\n", *notice);
    return 0;
}

}  // namespace

int run_start(const std::string& id, std::optional<std::uint64_t> period) {
    return run(id, period, false);
}

int run_revive(const std::string& id, std::optional<std::uint64_t> period) {
    return run(id, period, true);
}

}  // namespace live::start
