#include "live/boot_spine.hpp"

#include <fmt/format.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <map>

#include "base/id_validate.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "live/agent_lock.hpp"
#include "live/start.hpp"
#include "messaging/delivery.hpp"
#include "messaging/frame.hpp"
#include "messaging/listener.hpp"
#include "messaging/spool_reader.hpp"
#include "platform/file_io.hpp"
#include "platform/log_file.hpp"
#include "platform/process_tree.hpp"
#include "platform/self_exe.hpp"
#include "platform/spawn.hpp"
#include "platform/stop_signals.hpp"
#include "platform/test_timing.hpp"
#include "platform/this_process.hpp"
#include "platform/waiter.hpp"
#include "platform/wake.hpp"
#include "state/perch.hpp"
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
// A touch loop that keeps dying is started again at most this often.
Clock::duration touch_respawn_at_most_every() {
    return platform::test_timing::value(platform::test_timing::Knob::TouchRespawn,
                                        std::chrono::seconds(10));
}
// Where the system cannot tell when a process ends, it is looked at this often.
constexpr auto kProcessLookEvery = std::chrono::seconds(1);

// What the spine's and the touch loop's rounds look at, as the waiter's looks.
enum Look : platform::waiter::Looks {
    kSpool = 1 << 0,  // did another process keep a row in the spine's spool?
    kReady = 1 << 1,  // was a perch stopped (its ready file removed)?
};

// Watches the ready file of `id` (and, with `spool`, its spool's marker) in its perch folder.
void watch_perch(platform::waiter::Waiter& waiter, const std::string& id, bool spool) {
    std::vector<std::string> names{state::perch::files(id).ready().filename().string()};
    if (spool) names.push_back(state::perch::files(id).has_messages().filename().string());
    waiter.watch(state::perch::files(id).folder, std::move(names), spool ? kSpool | kReady : kReady,
                 kProcessLookEvery);
}

// A waitable that is ready once `pid` ends, where the system offers one.
std::optional<platform::wake::Handle> end_of(std::optional<std::uint32_t> pid) {
    if (!pid) return std::nullopt;
    return platform::wake::process_end(*pid);
}

bool is_id_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

// One line in the loop's log; failures are ignored.
void log_line(const std::string& id, const std::string& text) {
    platform::log_file::append(state::zibery::loop_log_file(id), text);
}

bool ids_ok(const std::string& spine_id, const std::string& touch_id) {
    return base::id_validate::ids_valid_or_report({spine_id, touch_id});
}

class Spine {
  public:
    Spine(std::string spine_id, std::string touch_id)
        : spine_(std::move(spine_id)), touch_(std::move(touch_id)) {}

    int run() {
        // The loop's own deadline bounds every wait.
        auto listener =
            messaging::listener::Listener::bind(spine_, std::chrono::milliseconds(INT32_MAX));
        if (!listener) {
            fmt::print(stderr, "{}\n", listener.error());
            return 1;
        }
        if (auto w = state::perch::bring_online(spine_, "listen", PerchState::Spine,
                                                platform::this_process::pid());
            !w) {
            fmt::print(stderr, "{}\n", w.error());
            return 1;
        }
        log_line(spine_, fmt::format("spine started (touch {})", touch_));
        platform::waiter::Waiter waiter;
        watch_perch(waiter, spine_, true);
        state::spool::HeldSpool spool(spine_, state::zibery::zibery_dir());
        // Between two events the spine sleeps: a frame, a row in its spool, its ready file
        // gone, the touch loop ended, a stop.
        while (!platform::stop_signals::requested()) {
            const auto due = waiter.take();
            if ((due.looks & kReady) &&
                !platform::file_io::entry_exists(state::perch::files(spine_).ready()))
                break;
            keep_touch_running();
            if (due.looks & kSpool) take_spooled(spool, due.safety);
            auto waitables = waiter.waitables();
            if (touch_end_) waitables.push_back(touch_end_->waitable());
            // What the listener keeps waits in the spool: taken at once.
            if (listener->serve_until(next_deadline(waiter), waitables) > 0)
                take_spooled(spool, false);
        }
        listener->shutdown();
        if (touch_pid_) platform::process_tree::end_process_tree(*touch_pid_, touch_spawned_at_);
        state::perch::take_offline(state::perch::files(spine_).folder);
        log_line(spine_, "spine stopped");
        return 0;
    }

  private:
    // Starts the touch loop when it is not running, at most every touch_respawn_at_most_every().
    void keep_touch_running() {
        if (touch_pid_) {
            const platform::wake::Waitable ended =
                touch_end_ ? touch_end_->waitable() : platform::wake::Waitable{};
            const bool gone =
                touch_end_ ? platform::wake::wait({&ended, 1}, Clock::now()).has_value()
                           : !platform::process_tree::is_ours(*touch_pid_, touch_spawned_at_);
            if (!gone) return;
            touch_pid_.reset();
            touch_end_.reset();
        }
        if (last_touch_spawn_ && Clock::now() - *last_touch_spawn_ < touch_respawn_at_most_every())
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
        touch_end_ = end_of(touch_pid_);
        log_line(spine_, fmt::format("touch started pid={}", *pid));
    }

    // The end of the next wait: the waiter's next round; the moment the touch loop may be
    // started again while it is down; soon, where its end cannot be waited for.
    Clock::time_point next_deadline(const platform::waiter::Waiter& waiter) const {
        auto deadline = waiter.next_round();
        if (!touch_pid_ && last_touch_spawn_)
            deadline = std::min(deadline, *last_touch_spawn_ + touch_respawn_at_most_every());
        if (touch_pid_ && !touch_end_)
            deadline = std::min(deadline, Clock::now() + kProcessLookEvery);
        return deadline;
    }

    // Hands every waiting row of the spine's spool to handle(), when another process wrote to
    // it since the last look (or `thorough`). What the spool would not let it do goes into the
    // log, once while it lasts; the next look tries again.
    void take_spooled(state::spool::HeldSpool& spool, bool thorough) {
        using messaging::spool_reader::Trouble;
        const auto conn = spool.connection();
        if (!conn) return troubled({Trouble::Step::Open, conn.error(), {}});
        if (!thorough && spool.unchanged()) return;
        const auto reading =
            reader_.show_each(**conn, {.which = state::spool::Rows::NonDeferred, .trim = true},
                              [this](const state::spool::SpoolRow& row) {
                                  handle(messaging::frame::Message{row.from_id, row.body});
                                  return messaging::spool_reader::Verdict::Shown;
                              });
        bool claimed = true;
        for (const auto& trouble : reading.troubles) {
            if (trouble.step == Trouble::Step::Claim) {
                claimed = false;
                spool.close();
            }
            troubled(trouble);
        }
        if (!claimed) return;
        spool.seen();
        troubled_ = false;
    }

    void troubled(const messaging::spool_reader::Trouble& trouble) {
        if (troubled_) return;
        troubled_ = true;
        log_line(spine_, messaging::spool_reader::describe(spine_, trouble));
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
        if (!state::perch::is_online(self)) {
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
            tell(self, fmt::format("PSYCHE_REVIVE_FAILED: {} was found dead and could "
                                   "not be restarted: {}",
                                   *psyche, started.error()));
            return;
        }
        log_line(spine_, fmt::format("revived {} wrapper pid={} gen={}", self, started->wrapper_pid,
                                     started->gen));
        tell(self, fmt::format(
                       "PSYCHE_REVIVED: {} was found dead and restarted by the spine (wrapper pid "
                       "{}, session {})",
                       *psyche, started->wrapper_pid, started->session_name));
    }

    // A message from the spine to a Self; a failed delivery goes into the spine's log.
    void tell(const std::string& self, const std::string& body) {
        if (const auto sent = messaging::delivery::deliver_body(self, spine_, body); !sent)
            log_line(spine_, sent.error());
    }

    std::string spine_;
    std::string touch_;
    std::optional<std::uint32_t> touch_pid_;
    std::optional<platform::wake::Handle> touch_end_;
    std::optional<std::int64_t> touch_spawned_at_;
    std::optional<Clock::time_point> last_touch_spawn_;
    std::map<std::string, std::optional<Clock::time_point>> last_revive_;
    messaging::spool_reader::Reader reader_{spine_, state::zibery::zibery_dir()};
    // A failure of the spool was logged and has not passed yet.
    bool troubled_ = false;
};

// One look at every psyche that should be online.
void touch_once(const std::string& spine_id, const std::string& touch_id) {
    for (const auto& [id, record] :
         state::perches::enumerate_perches().value_or(state::perches::Listed{})) {
        if (record.state != PerchState::Psyche || !id.ends_with(state::zibery::kPsycheSuffix))
            continue;
        if (!base::id_validate::validate_agent_id(id)) continue;
        if (!platform::file_io::entry_exists(state::perch::files(id).ready()))
            continue;  // stopped on purpose
        // Not the online rule: a psyche between two inner polls is online with a text pid,
        // and what matters is whether its poll or its wrapper still runs.
        const auto pid = record.pid.number();
        if (pid && state::perch::judge(*pid, record.pid_start) != state::perch::Process::Gone)
            continue;
        // No poll right now: between two inner polls the wrapper itself still runs.
        const std::string self = id.substr(0, id.size() - state::zibery::kPsycheSuffix.size());
        if (agent_lock::pid_file_names_running_wrapper(self)) continue;
        log_line(touch_id, fmt::format("{} is dead", id));
        // A wrapper that was killed leaves its turn's tool processes running: they go now,
        // whether or not the spine revives the agent.
        if (agent_lock::end_dead_wrapper_leftovers(self))
            log_line(touch_id, fmt::format("ended what the dead wrapper of {} left running", self));
        if (const auto sent = messaging::delivery::deliver_body(
                spine_id, touch_id, fmt::format("{}{}", kDeadMarker, id));
            !sent)
            log_line(touch_id, sent.error());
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
    const std::pair<std::string, PerchState> perches[] = {{id, PerchState::Spine},
                                                          {touch, PerchState::Touch}};
    const auto refusal = [](const std::string& perch, PerchState role) {
        return [perch,
                role](const state::perch_record::InfoJson& record) -> std::optional<std::string> {
            if (record.state == role) return std::nullopt;
            return fmt::format("perch '{}' belongs to a {}, not to a spine", perch,
                               state::perch_record::json_name(record.state));
        };
    };
    for (const auto& [perch, role] : perches) {
        const auto record = state::perch_record::read_info(state::perch::files(perch).info());
        if (const auto refused = record ? refusal(perch, role)(*record) : std::nullopt) {
            fmt::print(stderr, "{}\n", *refused);
            return 1;
        }
    }
    // Not the online rule: a text pid is online but no spine runs.
    if (const auto running = state::perch::running_listener(id)) {
        fmt::print("Spine {} is already running (pid {}).\n", id, *running);
        return 0;
    }
    // The first look again, now as the claim that keeps a start of the same id meanwhile from
    // taking the perch for a live agent: the spine itself writes its record only once it runs.
    for (const auto& [perch, role] : perches)
        if (auto claimed = state::perch::claim(perch, role, refusal(perch, role)); !claimed) {
            fmt::print(stderr, "{}\n", claimed.error());
            return 1;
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
    if (auto w = state::perch::bring_online(touch_id, "listen", PerchState::Touch,
                                            platform::this_process::pid());
        !w) {
        fmt::print(stderr, "{}\n", w.error());
        return 1;
    }
    log_line(touch_id, fmt::format("touch started (spine {})", spine_id));
    // The loop looks every kTouchEvery; between two looks it sleeps until its own or the
    // spine's ready file goes, the spine's process ends, or a stop.
    platform::waiter::Waiter waiter;
    watch_perch(waiter, touch_id, false);
    watch_perch(waiter, spine_id, false);
    const auto spine_pid = [&] { return state::perch::running_listener(spine_id); };
    auto spine_end = end_of(spine_pid());
    auto next_look = Clock::now();
    while (!platform::stop_signals::requested()) {
        (void)waiter.take();
        if (!platform::file_io::entry_exists(state::perch::files(touch_id).ready()) ||
            !state::perch::is_online(spine_id))
            break;
        // A spine that ended and was started again is another process to wait for.
        if (spine_end) {
            const auto w = spine_end->waitable();
            if (platform::wake::wait({&w, 1}, Clock::now())) spine_end = end_of(spine_pid());
        }
        if (Clock::now() >= next_look) {
            touch_once(spine_id, touch_id);
            next_look = Clock::now() + kTouchEvery;
        }
        auto waitables = waiter.waitables();
        if (spine_end) waitables.push_back(spine_end->waitable());
        auto deadline = std::min(next_look, waiter.next_round());
        if (!spine_end) deadline = std::min(deadline, Clock::now() + kProcessLookEvery);
        platform::wake::wait(waitables, deadline);
    }
    state::perch::take_offline(state::perch::files(touch_id).folder);
    log_line(touch_id, "touch stopped");
    return 0;
}

}  // namespace live::boot_spine
