#include "live/commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>

#include "base/exit_status.hpp"
#include "base/id_validate.hpp"
#include "base/table.hpp"
#include "base/time.hpp"
#include "live/agent_lock.hpp"
#include "live/session.hpp"
#include "live/start.hpp"
#include "platform/file_io.hpp"
#include "platform/folder.hpp"
#include "platform/local_time.hpp"
#include "platform/stop_signals.hpp"
#include "platform/wake.hpp"
#include "state/perch.hpp"
#include "state/perch_record.hpp"
#include "state/perches.hpp"
#include "state/psyche_status.hpp"
#include "state/repo_history.hpp"
#include "state/zibery.hpp"

namespace live::commands {

namespace fs = std::filesystem;
using state::perch_record::PerchState;

namespace {

bool valid(std::string_view id) { return base::id_validate::validate_agent_id(id).has_value(); }

void print_error(const std::string& message) {
    std::fflush(stdout);
    fmt::print(stderr, "{}\n", message);
}

// Ends the perch's poll, that very process only, and drops its registry row.
void end_recorded_poll(const std::string& id) {
    (void)state::perch::stop_poll(state::perch::files(id).folder, id);
}

bool agent_known(const std::string& id) {
    if (const auto self = state::perch_record::read_info(state::perch::files(id).info());
        self && self->state == PerchState::Live)
        return true;
    // `<id>-psyche` may be an agent's Self of its own (a fork may name one so): only a psyche's
    // record makes it this agent's. One that cannot be read cannot tell, and counts.
    const fs::path psyche_info = state::perch::files(state::zibery::psyche_id(id)).info();
    if (platform::file_io::entry_exists(psyche_info)) {
        const auto psyche = state::perch_record::load_info(psyche_info);
        if (!psyche || psyche->state == PerchState::Psyche) return true;
    }
    return platform::file_io::entry_exists(state::zibery::wrapper_pid_file(id));
}

// Record texts (a folder, a session name) come from files anyone can write: the one table
// printer escapes every cell.
void print_table(const std::vector<std::vector<std::string>>& rows) {
    fmt::print("{}", base::table::render(rows));
    std::fflush(stdout);
}

std::string wrapper_column(const std::string& id) {
    const auto record = agent_lock::read_pid_file(id);
    if (!record) return "wrapper -";
    if (record->running()) return fmt::format("wrapper {}", record->pid);
    return fmt::format("wrapper {} (gone)", record->pid);
}

}  // namespace

bool live_agent_named_or_report(const std::string& id) {
    if (!base::id_validate::live_id_valid_or_report(id)) return false;
    if (agent_known(id)) return true;
    print_error(fmt::format("No live agent named '{}'.", id));
    return false;
}

std::expected<std::vector<std::string>, std::string> known_agents() {
    std::set<std::string> ids;
    const auto perches = state::perches::enumerate_perches();
    if (!perches) return std::unexpected(perches.error());
    for (const auto& [name, record] : *perches) {
        if (record.state == PerchState::Live) ids.insert(name);
        if (record.state == PerchState::Psyche && name.ends_with(state::zibery::kPsycheSuffix))
            ids.insert(name.substr(0, name.size() - state::zibery::kPsycheSuffix.size()));
    }
    auto entries = platform::folder::list(state::zibery::zibery_dir());
    if (!entries) return std::unexpected(std::move(entries.error()));
    for (const auto& entry : *entries)
        if (auto self = state::zibery::self_of_wrapper_pid_file(entry.name.string()))
            ids.insert(std::move(*self));
    std::vector<std::string> out;
    for (const auto& id : ids)
        if (base::id_validate::validate_live_agent_id(id)) out.push_back(id);
    return out;
}

StopOutcome stop_agent(std::string_view self_id) {
    const std::string self(self_id);
    const std::string psyche = state::zibery::psyche_id(self);
    StopOutcome outcome;
    // Why a perch could not be taken offline, if it could not.
    const auto offline = [](const std::string& id) -> std::optional<std::string> {
        if (!platform::file_io::entry_exists(state::perch::files(id).folder)) return std::nullopt;
        if (auto done = state::perch::take_offline(state::perch::files(id).folder); !done)
            return done.error();
        return std::nullopt;
    };
    // No wrapper may start while the agent is being stopped. A lock that cannot be taken at
    // all (a read-only state home) still lets the stop end what runs; one that another command
    // holds means the agent may be starting: stopping around it would leave it half done.
    const auto launch = agent_lock::Launch::take(self);
    if (!launch && launch.error().held) {
        outcome.not_stopped = launch.error().message;
        return outcome;
    }
    // Offline first: a wrapper that outlives the signal still leaves its loop at the next turn.
    (void)offline(psyche);
    outcome.wrapper_ended = agent_lock::end_agent_processes(self);
    end_recorded_poll(psyche);
    // Nothing of the agent runs now: what an inner poll wrote at the last moment goes too, and
    // this is the attempt that says whether the psyche is offline.
    outcome.left_online = offline(psyche);
    agent_lock::remove_pid_file(self);
    if (platform::file_io::entry_exists(state::perch::files(self).folder)) {
        if (auto left = offline(self); left && !outcome.left_online) outcome.left_online = left;
        end_recorded_poll(self);
    }
    return outcome;
}

int run_stop(const std::optional<std::string>& id, bool all) {
    if (!id && !all) {
        print_error("Usage: zib live stop <ID> | zib live stop --all");
        return base::exit_status::kUsageError;
    }
    if (id && all) {
        // Both parse; which one was meant cannot be told, so neither is acted on.
        print_error("zib live stop: give an <ID> or --all, not both");
        return 1;
    }
    std::vector<std::string> ids;
    if (id) {
        if (!live_agent_named_or_report(*id)) return 1;
        ids.push_back(*id);
    } else {
        auto known = known_agents();
        if (!known) {
            print_error(known.error());
            return 1;
        }
        ids = std::move(*known);
        if (ids.empty()) {
            fmt::print("No live agents.\n");
            return 0;
        }
    }
    int status = 0;
    for (const auto& agent : ids) {
        const auto stopped = stop_agent(agent);
        if (stopped.not_stopped) {
            print_error(fmt::format("Could not stop {}: {}", agent, *stopped.not_stopped));
            status = 1;
            continue;
        }
        if (stopped.left_online) {
            print_error(
                fmt::format("Could not stop {} ({}): {}", agent,
                            stopped.wrapper_ended ? "wrapper ended" : "no wrapper was running",
                            *stopped.left_online));
            status = 1;
            continue;
        }
        fmt::print("Stopped {} ({})\n", agent,
                   stopped.wrapper_ended ? "wrapper ended" : "no wrapper was running");
    }
    std::fflush(stdout);
    return status;
}

int run_list(bool all, bool offline, bool here) {
    const auto mode = state::perch_record::ListMode::from_flags(all, offline);
    std::vector<std::string> repo_names;
    if (here) repo_names = state::repo_history::derive_current_repo_names();
    const std::int64_t now = base::time::now_epoch_secs();

    auto listed = state::perches::enumerate_perches();
    if (!listed) {
        print_error(listed.error());
        return 1;
    }
    auto& perches = *listed;
    std::sort(perches.begin(), perches.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::vector<std::string>> rows;
    for (const auto& [id, record] : perches) {
        if (record.state != PerchState::Live || !valid(id)) continue;
        const bool online = state::perch::is_online(id);
        if (online ? !mode.shows_online() : !mode.shows_offline()) continue;
        if (here && !state::repo_history::perch_has_any_repo_history(id, repo_names)) continue;
        const std::string psyche = state::zibery::psyche_id(id);
        const bool psyche_online = valid(psyche) && state::perch::is_online(psyche);
        const auto started = platform::local_time::parse_timestamp(record.started);
        rows.push_back({id, online ? "online" : "offline",
                        psyche_online ? "psyche online" : "psyche offline", wrapper_column(id),
                        started ? base::time::relative_time(*started, now) : "-",
                        record.cwd.value_or("-")});
    }
    if (rows.empty()) {
        const char* what = mode.value == state::perch_record::ListMode::All ? "No live agents"
                           : mode.value == state::perch_record::ListMode::Offline
                               ? "No offline live agents"
                               : "No online live agents";
        fmt::print("{}{}.\n", what, here ? " for this repository" : "");
        return 0;
    }
    print_table(rows);
    return 0;
}

int run_pulse_wait(std::uint64_t seconds) {
    platform::stop_signals::install();
    const auto deadline =
        std::chrono::steady_clock::now() +
        std::chrono::seconds(std::min<std::uint64_t>(seconds, 100ull * 365 * 86400));
    // Asleep until the time is up or a stop comes: nothing wakes it in between.
    const auto stop = platform::stop_signals::waitable();
    while (std::chrono::steady_clock::now() < deadline) {
        if (platform::stop_signals::requested()) return 1;
        platform::wake::wait(
            stop ? std::span(&*stop, 1) : std::span<const platform::wake::Waitable>(), deadline);
    }
    const auto now = platform::local_time::format_utc_iso(base::time::now_epoch_secs());
    fmt::print("PULSE_TRIGGER ({})\n", now.value_or(""));
    std::fflush(stdout);
    return 0;
}

int run_list_psyches() {
    const auto known = known_agents();
    if (!known) {
        print_error(known.error());
        return 1;
    }
    std::vector<std::vector<std::string>> rows;
    for (const auto& id : *known) {
        const std::string psyche = state::zibery::psyche_id(id);
        const auto status = state::psyche_status::read_psyche_status(id);
        rows.push_back({psyche, wrapper_column(id),
                        state::perch::is_online(psyche) ? "online" : "offline",
                        status ? fmt::format("gen {}", status->generation) : "gen -",
                        status ? status->session_name : "-"});
    }
    if (rows.empty()) {
        fmt::print("No psyches.\n");
        return 0;
    }
    print_table(rows);
    return 0;
}

int run_clear_psyche(const std::optional<std::string>& self_id) {
    const auto id = session::resolve_self_id(self_id, "live clear-psyche");
    if (!id) return 1;
    const std::string psyche = state::zibery::psyche_id(*id);
    const fs::path folder = state::perch::files(psyche).folder;
    if (!platform::file_io::entry_exists(folder) &&
        !platform::file_io::entry_exists(state::zibery::wrapper_pid_file(*id))) {
        print_error(fmt::format("No psyche named '{}'.", psyche));
        return 1;
    }
    const auto launch = agent_lock::Launch::take(*id);
    if (!launch) {
        print_error(launch.error().message);
        return 1;
    }
    if (launch->wrapper_running()) {
        const auto record = agent_lock::read_pid_file(*id);
        print_error(fmt::format(
            "The psyche of {} is running (wrapper pid {}); stop it first with `live stop {}`.", *id,
            record ? std::to_string(record->pid) : std::string("unknown"), *id));
        return 1;
    }
    // What a dead wrapper left running (its inner poll, a turn, a summariser) goes first, with
    // the poll's registration.
    launch->end_agent_processes();
    end_recorded_poll(psyche);
    agent_lock::remove_pid_file(*id);
    std::error_code ec;
    if (platform::file_io::entry_exists(folder)) {
        // What a dead wrapper leaves: its hand-off state and the idle marker that would fire an
        // echo commune at once. Messages in the spool stay for the next psyche.
        fs::remove(state::zibery::wrapper_handoff_file(*id), ec);
        fs::remove(state::perch::Files{folder}.more_done(), ec);
        state::perch::take_offline(folder);
    }
    fmt::print("Cleared psyche state of {}\n", *id);
    std::fflush(stdout);
    return 0;
}

int run_reboot(const std::optional<std::string>& given) {
    const auto id = session::resolve_self_id(given, "reboot");
    if (!id) return 1;
    if (!live_agent_named_or_report(*id)) return 1;
    // What would keep the revive from starting is found before the agent is stopped.
    if (auto host = start::host_program_found(); !host) {
        print_error(host.error());
        return 1;
    }
    if (const auto stopped = stop_agent(*id); stopped.not_stopped || stopped.left_online) {
        print_error(fmt::format("Could not stop {}: {}", *id,
                                stopped.not_stopped ? *stopped.not_stopped : *stopped.left_online));
        return 1;
    }
    auto started = start::start_agent(*id, {.revive = true});
    if (!started) {
        print_error(started.error());
        return 1;
    }
    fmt::print("Rebooted {} (wrapper pid {}, gen {}, session {})\n", *id, started->wrapper_pid,
               started->gen, started->session_name);
    std::fflush(stdout);
    if (const auto notice = start::life_tie_notice(*id)) fmt::print(stderr, "{}\n", *notice);
    return 0;
}

}  // namespace live::commands
