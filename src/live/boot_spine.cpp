#include "live/boot_spine.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <thread>

#include "base/id_validate.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "cmd/cleanup.hpp"
#include "cmd/poll.hpp"
#include "cmd/send.hpp"
#include "live/agent_lock.hpp"
#include "live/start.hpp"
#include "messaging/delivery.hpp"
#include "messaging/frame.hpp"
#include "messaging/listener.hpp"
#include "platform/file_io.hpp"
#include "platform/local_time.hpp"
#include "platform/process.hpp"
#include "platform/process_tree.hpp"
#include "platform/self_exe.hpp"
#include "platform/spawn.hpp"
#include "platform/stop_signals.hpp"
#include "platform/this_process.hpp"
#include "state/perch_record.hpp"
#include "state/perches.hpp"
#include "state/spool.hpp"
#include "state/zibery.hpp"

namespace live::boot_spine {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using state::perch_record::PerchState;

namespace {

constexpr std::string_view kDeadMarker = "PSYCHE_DEAD: ";
constexpr auto kTouchEvery = std::chrono::seconds(30);
constexpr auto kReviveAtMostEvery = std::chrono::seconds(60);
constexpr auto kTouchRespawnAtMostEvery = std::chrono::seconds(10);

bool is_id_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

// One "[HH:MM:SS] text" line appended to the loop's log; failures are ignored.
void log_line(const std::string& id, const std::string& text) {
    const std::tm local = platform::local_time::local(base::time::now_epoch_secs())
                              .value_or(platform::local_time::Local{})
                              .fields;
    std::ofstream out(state::zibery::zibery_dir() / fmt::format(".{}.log", id), std::ios::app);
    out << fmt::format("[{:02}:{:02}:{:02}] {}\n", local.tm_hour, local.tm_min, local.tm_sec, text);
}

// True when the perch is online and its recorded process is still this program's.
bool perch_process_running(const std::string& id) {
    if (!platform::file_io::entry_exists(state::zibery::ready_file(id))) return false;
    const fs::path folder = state::zibery::perch_dir(id);
    const auto pid = state::perch_record::get_pid_from_info(folder);
    return pid && platform::process_tree::is_ours(
                      *pid, platform::file_io::mtime_epoch(folder / "info.json"));
}

// Sleeps up to `span` in short steps; false as soon as `keep_going` says stop.
template <typename Pred>
bool wait_while(Clock::duration span, Pred keep_going) {
    const auto until = Clock::now() + span;
    while (Clock::now() < until) {
        if (platform::stop_signals::requested() || !keep_going()) return false;
        std::this_thread::sleep_for(
            std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(200)));
    }
    return !platform::stop_signals::requested() && keep_going();
}

bool ids_ok(const std::string& spine_id, const std::string& touch_id) {
    return base::id_validate::ids_valid_or_report({spine_id, touch_id});
}

class Spine {
  public:
    Spine(std::string spine_id, std::string touch_id)
        : spine_(std::move(spine_id)), touch_(std::move(touch_id)) {}

    int run() {
        auto listener = messaging::listener::Listener::bind(spine_, std::chrono::milliseconds(500));
        if (!listener) {
            fmt::print(stderr, "{}\n", listener.error());
            return 1;
        }
        if (auto w = cmd::poll::setup_perch(spine_, "listen", PerchState::Spine,
                                            platform::this_process::pid());
            !w) {
            fmt::print(stderr, "{}\n", w.error());
            return 1;
        }
        log_line(spine_, fmt::format("spine started (touch {})", touch_));
        const fs::path zibery = state::zibery::zibery_dir();
        while (!platform::stop_signals::requested() &&
               platform::file_io::entry_exists(state::zibery::ready_file(spine_))) {
            keep_touch_running();
            if (auto rows = state::spool::drain_non_deferred(spine_, zibery))
                for (const auto& row : *rows) handle(messaging::frame::split_spooled_text(row));
            // What the listener keeps waits in the spool for the next drain above.
            listener->serve_until(Clock::now() + std::chrono::seconds(1));
        }
        listener->shutdown();
        if (touch_pid_) platform::process_tree::end_process_tree(*touch_pid_, touch_spawned_at_);
        cmd::cleanup::soft_stop_perch(state::zibery::perch_dir(spine_), spine_);
        log_line(spine_, "spine stopped");
        return 0;
    }

  private:
    void keep_touch_running() {
        if (touch_pid_ && platform::process_tree::is_ours(*touch_pid_, touch_spawned_at_)) return;
        if (last_touch_spawn_ && Clock::now() - *last_touch_spawn_ < kTouchRespawnAtMostEvery)
            return;
        last_touch_spawn_ = Clock::now();
        auto pid = platform::spawn::spawn_detached_no_inherit(
            platform::self_exe::path_or_name().string(), {"_touch-wrapper", "--", spine_, touch_},
            agent_lock::environment_for(std::nullopt));
        if (!pid) {
            log_line(spine_, fmt::format("touch spawn FAILED: {}", pid.error()));
            return;
        }
        touch_pid_ = *pid;
        touch_spawned_at_ = base::time::now_epoch_secs();
        log_line(spine_, fmt::format("touch started pid={}", *pid));
    }

    void handle(const messaging::frame::Message& message) {
        const auto psyche = extract_psyche_dead_id(message.body);
        if (!psyche) return;
        // Anyone can write to the spine; only its own health check speaks for a psyche.
        if (message.from != touch_) {
            log_line(spine_, fmt::format("ignored a dead-psyche report from '{}'",
                                         base::utf8::lossy(message.from)));
            return;
        }
        if (!psyche->ends_with(state::zibery::kPsycheSuffix)) return;
        const std::string self(
            psyche->substr(0, psyche->size() - state::zibery::kPsycheSuffix.size()));
        if (!base::id_validate::validate_agent_id(self)) return;
        if (!state::zibery::is_perch_online(self)) {
            log_line(spine_,
                     fmt::format("{} is dead but its Self is offline; left alone", *psyche));
            return;
        }
        auto& last = last_revive_[self];
        if (last && Clock::now() - *last < kReviveAtMostEvery) return;
        last = Clock::now();

        auto started = start::start_agent(self, {.revive = true, .bump = false});
        if (!started) {
            log_line(spine_, fmt::format("revive of {} FAILED: {}", self, started.error()));
            messaging::delivery::deliver_body(
                self, spine_,
                fmt::format("PSYCHE_REVIVE_FAILED: {} was found dead and could "
                            "not be restarted: {}",
                            *psyche, started.error()));
            return;
        }
        log_line(spine_, fmt::format("revived {} wrapper pid={} gen={}", self, started->wrapper_pid,
                                     started->gen));
        messaging::delivery::deliver_body(
            self, spine_,
            fmt::format("PSYCHE_REVIVED: {} was found dead and restarted by the spine (wrapper pid "
                        "{}, session {})",
                        *psyche, started->wrapper_pid, started->session_name));
    }

    std::string spine_;
    std::string touch_;
    std::optional<std::uint32_t> touch_pid_;
    std::optional<std::int64_t> touch_spawned_at_;
    std::optional<Clock::time_point> last_touch_spawn_;
    std::map<std::string, std::optional<Clock::time_point>> last_revive_;
};

// One look at every psyche that should be online.
void touch_once(const std::string& spine_id, const std::string& touch_id) {
    for (const auto& [id, record] : state::perches::enumerate_perches()) {
        if (record.state != PerchState::Psyche || !id.ends_with(state::zibery::kPsycheSuffix))
            continue;
        if (!base::id_validate::validate_agent_id(id)) continue;
        if (!platform::file_io::entry_exists(state::zibery::ready_file(id)))
            continue;  // stopped on purpose
        const auto pid = record.pid.number();
        if (pid && platform::process::is_process_alive(*pid)) continue;
        // No poll right now: between two inner polls the wrapper itself still runs.
        const std::string self = id.substr(0, id.size() - state::zibery::kPsycheSuffix.size());
        if (agent_lock::pid_file_names_running_wrapper(self)) continue;
        log_line(touch_id, fmt::format("{} is dead", id));
        messaging::delivery::deliver_body(spine_id, touch_id, fmt::format("{}{}", kDeadMarker, id));
    }
}

}  // namespace

std::optional<std::string_view> extract_psyche_dead_id(std::string_view text) {
    const auto at = text.find(kDeadMarker);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(at + kDeadMarker.size());
    rest = rest.substr(0, rest.find_first_of("<\n"));
    rest = base::utf8::trim(rest);
    if (rest.empty()) return std::nullopt;
    for (const char c : rest)
        if (!is_id_char(c)) return std::nullopt;
    return rest;
}

std::string touch_id_for(std::string_view spine_id) { return fmt::format("{}-touch", spine_id); }

int run_boot_spine(const std::string& id) {
    const std::string touch = touch_id_for(id);
    if (!ids_ok(id, touch)) return 1;
    // The spine takes its two perches over: never one that belongs to another role.
    for (const auto& [perch, role] : {std::pair{id, PerchState::Spine}, {touch, PerchState::Touch}}) {
        const auto record = state::perch_record::read_info(state::zibery::info_file(perch));
        if (record && record->state != role) {
            fmt::print(stderr, "perch '{}' belongs to a {}, not to a spine\n", perch,
                       state::perch_record::json_name(record->state));
            return 1;
        }
    }
    if (perch_process_running(id)) {
        fmt::print("Spine {} is already running (pid {}).\n", id,
                   *state::perch_record::get_pid_from_info(state::zibery::perch_dir(id)));
        return 0;
    }
    auto pid = platform::spawn::spawn_detached_no_inherit(
        platform::self_exe::path_or_name().string(), {"_spine-wrapper", "--", id, touch},
        agent_lock::environment_for(std::nullopt));
    if (!pid) {
        fmt::print(stderr, "cannot start the spine: {}\n", pid.error());
        return 1;
    }
    fmt::print("Started spine {} (pid {}, touch {})\n", id, *pid, touch);
    std::fflush(stdout);
    return 0;
}

int run_spine_wrapper(const std::string& spine_id, const std::string& touch_id) {
    if (!ids_ok(spine_id, touch_id)) return 1;
    platform::stop_signals::install();
    return Spine(spine_id, touch_id).run();
}

int run_touch_wrapper(const std::string& spine_id, const std::string& touch_id) {
    if (!ids_ok(spine_id, touch_id)) return 1;
    platform::stop_signals::install();
    if (auto w = cmd::poll::setup_perch(touch_id, "listen", PerchState::Touch,
                                        platform::this_process::pid());
        !w) {
        fmt::print(stderr, "{}\n", w.error());
        return 1;
    }
    log_line(touch_id, fmt::format("touch started (spine {})", spine_id));
    const auto keep_going = [&] {
        return platform::file_io::entry_exists(state::zibery::ready_file(touch_id)) &&
               state::zibery::is_perch_online(spine_id);
    };
    while (keep_going() && !platform::stop_signals::requested()) {
        touch_once(spine_id, touch_id);
        if (!wait_while(kTouchEvery, keep_going)) break;
    }
    cmd::cleanup::soft_stop_perch(state::zibery::perch_dir(touch_id), touch_id);
    log_line(touch_id, "touch stopped");
    return 0;
}

}  // namespace live::boot_spine
