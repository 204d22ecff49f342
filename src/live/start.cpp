#include "live/start.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>

#include "base/id_validate.hpp"
#include "base/time.hpp"
#include "cmd/cleanup.hpp"
#include "cmd/poll.hpp"
#include "live/context.hpp"
#include "platform/file_io.hpp"
#include "platform/local_time.hpp"
#include "platform/process_tree.hpp"
#include "platform/self_exe.hpp"
#include "platform/spawn.hpp"
#include "state/agent_ids.hpp"
#include "state/perch_record.hpp"
#include "state/psyche_status.hpp"
#include "state/zibery.hpp"

namespace live::start {

namespace {

std::expected<void, std::string> valid(std::string_view id) {
    if (auto v = base::id_validate::validate_agent_id(id); !v)
        return std::unexpected(v.error().message());
    return {};
}

}  // namespace

std::optional<PidRecord> read_pid_file(std::string_view self_id) {
    const fs::path path = state::zibery::wrapper_pid_file(self_id);
    const auto text = platform::file_io::read_file(path);
    if (!text) return std::nullopt;
    std::string_view digits(*text);
    while (!digits.empty() &&
           (digits.back() == '\n' || digits.back() == '\r' || digits.back() == ' '))
        digits.remove_suffix(1);
    std::uint32_t pid = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (ec != std::errc{} || end != digits.data() + digits.size() || pid == 0) return std::nullopt;
    return PidRecord{pid, platform::file_io::mtime_epoch(path)};
}

bool wrapper_running(std::string_view self_id) {
    const auto record = read_pid_file(self_id);
    return record && platform::process_tree::is_ours(record->pid, record->written);
}

bool end_wrapper(std::string_view self_id) {
    bool ended = false;
    if (const auto record = read_pid_file(self_id))
        ended = platform::process_tree::end_process_tree(record->pid, record->written);
    // Gone, ended now, or a pid that names someone else's process by now: stale either way.
    std::error_code ec;
    fs::remove(state::zibery::wrapper_pid_file(self_id), ec);
    return ended;
}

void relocate_log_file(const fs::path& source, const fs::path& dest_dir,
                       std::string_view file_name) {
    std::error_code ec;
    const auto status = fs::status(source, ec);
    if (ec || !fs::is_regular_file(status)) return;
    fs::create_directories(dest_dir, ec);
    const auto text = platform::file_io::read_file(source);
    if (!text) return;
    // An earlier relocated copy is kept: the new text goes after it.
    {
        std::ofstream out(dest_dir / fs::path(std::string(file_name)),
                          std::ios::binary | std::ios::app);
        if (!out) return;
        out.write(text->data(), static_cast<std::streamsize>(text->size()));
        out.flush();
        if (!out) return;
    }
    std::ofstream truncate(source, std::ios::binary | std::ios::trunc);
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

std::expected<Started, std::string> start_agent(std::string_view self_id,
                                                const StartOptions& options) {
    const std::string self(self_id);
    const std::string psyche = state::zibery::psyche_id(self);
    if (auto v = valid(self); !v) return std::unexpected(v.error());
    if (auto v = valid(psyche); !v) return std::unexpected(v.error());

    if (wrapper_running(self)) {
        if (!options.revive) {
            return std::unexpected(fmt::format(
                "live agent {} is already running (wrapper pid {}); `live revive {}` restarts it",
                self, read_pid_file(self)->pid, self));
        }
        end_wrapper(self);
    }

    if (options.bump)
        state::agent_ids::bump(self, options.revive ? state::agent_ids::BumpKind::Revive
                                                    : state::agent_ids::BumpKind::Start);

    using state::perch_record::PerchState;
    if (!state::zibery::is_perch_online(self)) {
        if (auto w = cmd::poll::setup_perch(self, "listen", PerchState::Live); !w)
            return std::unexpected(w.error());
    } else if (auto record = state::perch_record::read_info(state::zibery::info_file(self));
               record && record->state != PerchState::Live) {
        // A Self already listening becomes a live agent; its poll and pid stay as they are.
        record->state = PerchState::Live;
        if (auto w = state::perch_record::write_info(state::zibery::info_file(self), *record); !w)
            return std::unexpected(w.error());
    }
    // The wrapper's loop ends as soon as the psyche's ready file is missing.
    if (auto w = cmd::poll::setup_perch(psyche, "listen", PerchState::Psyche); !w)
        return std::unexpected(w.error());

    relocate_log_file(state::zibery::wrapper_log_file(self), state::zibery::psyche_dir(),
                      self + ".log");

    // The new session's generation: one past the recorded one, 1 for the first.
    const std::uint32_t gen = [&] {
        const auto status = state::psyche_status::read_psyche_status(self);
        if (!status) return 1u;
        return status->generation == UINT32_MAX ? UINT32_MAX : status->generation + 1;
    }();
    const std::tm local = platform::local_time::local(base::time::now_epoch_secs())
                              .value_or(platform::local_time::Local{})
                              .fields;
    Started started{.gen = gen,
                    .session_name = session_name(self, gen, local.tm_hour, local.tm_min),
                    .period = options.period.value_or(kDefaultPeriodSecs)};

    const auto pid = platform::spawn::spawn_detached_no_inherit(
        platform::self_exe::path_or_name().string(),
        wrapper_args(self, started.period, started.gen, started.session_name), {});
    if (!pid) {
        cmd::cleanup::soft_stop_perch(state::zibery::perch_dir(psyche), psyche);
        return std::unexpected(fmt::format("cannot start the psyche wrapper: {}", pid.error()));
    }
    started.wrapper_pid = *pid;
    if (auto w = platform::file_io::atomic_write_string(state::zibery::wrapper_pid_file(self),
                                                        std::to_string(*pid));
        !w) {
        // Without its pid file nobody could stop the wrapper: take it down again.
        platform::process_tree::end_process_tree(*pid, std::nullopt);
        cmd::cleanup::soft_stop_perch(state::zibery::perch_dir(psyche), psyche);
        return std::unexpected(fmt::format(
            "cannot write {}: {}", state::zibery::wrapper_pid_file(self).string(), w.error()));
    }
    return started;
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
