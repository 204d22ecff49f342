// The `poll` and `setup` commands.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <map>

#include "base/eprint.hpp"
#include "base/exit_status.hpp"
#include "base/id_validate.hpp"
#include "base/path_text.hpp"
#include "base/time.hpp"
#include "cmd/poll.hpp"
#include "messaging/delivery.hpp"
#include "messaging/event.hpp"
#include "messaging/frame.hpp"
#include "messaging/listener.hpp"
#include "messaging/spool_reader.hpp"
#include "platform/env.hpp"
#include "platform/env_names.hpp"
#include "platform/file_io.hpp"
#include "platform/handoff.hpp"
#include "platform/line_output.hpp"
#include "platform/local_time.hpp"
#include "platform/process_identity.hpp"
#include "platform/stop_signals.hpp"
#include "platform/test_timing.hpp"
#include "platform/this_process.hpp"
#include "platform/waiter.hpp"
#include "platform/wake.hpp"
#include "state/db.hpp"
#include "state/installed_build.hpp"
#include "state/perch.hpp"
#include "state/perch_record.hpp"
#include "state/spool.hpp"
#include "state/zibery.hpp"

namespace cmd::poll {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using state::perch_record::InfoJson;
using state::perch_record::PerchState;

// Without change notification, a long-running poll looks for a newer installed build this
// often, and for drop files this often; the spool, the ready file and the alarm file it looks
// at every --timeout milliseconds, but never more often than kMinRoundMs, so that a zero
// time-out does not turn into a busy loop.
constexpr auto kHandoffCheckEvery = std::chrono::seconds(30);
constexpr auto kDropScanEvery = std::chrono::seconds(2);
constexpr std::uint64_t kMinRoundMs = 100;
// A drop file still present this long after it was announced is announced again (the psyche
// wrapper deletes a file once it processed it; one it kept is retried).
constexpr auto kDropAnnounceAgain = std::chrono::seconds(60);
// A due alarm whose firing failed, and a spool that could not be opened or claimed, are tried
// again after a pause: this long after the first failure, twice as long after each further one
// in a row, this long at the most.
constexpr auto kRetryFirst = std::chrono::seconds(1);
constexpr auto kRetryMost = std::chrono::seconds(30);
// Rows claimed by a reader that died wait until the next claim frees them; on a spool where
// nothing else happens, the poll claims at least this often.
constexpr auto kClaimAtLeastEvery = std::chrono::minutes(5);
// Rows shown whose delivery could not be recorded (the spool was locked) are tried again this
// often.
constexpr auto kConfirmRetry = std::chrono::seconds(1);
// A round looks whether the registry still names this poll at most this often (and at every
// safety round): a registry deleted or repaired meanwhile gets its row back.
constexpr auto kRegistryCheckEvery = std::chrono::seconds(1);
// Where the system cannot tell this poll when its session's process ends, it looks this often.
constexpr auto kSessionLookEvery = std::chrono::seconds(2);

// What one round of the loop looks at, as the waiter's looks.
enum Look : platform::waiter::Looks {
    kSpool = 1 << 0,    // did another process keep a row in the spool?
    kReady = 1 << 1,    // was the perch stopped (its ready file removed)?
    kAlarms = 1 << 2,   // was an alarm added or removed?
    kDrops = 1 << 3,    // did a drop file appear in the project?
    kHandoff = 1 << 4,  // was a newer build installed?
};
// How long a drain waits for another process's lock on the spool.
constexpr std::chrono::milliseconds kDrainLockWait{250};

PerchState state_for(const PollOptions& o) {
    if (o.psyche) return PerchState::Psyche;
    if (o.live) return PerchState::Live;
    if (state::zibery::is_worker_perch(o.id)) return PerchState::Working;
    return PerchState::Listener;
}

using messaging::spool_reader::describe;
using messaging::spool_reader::is_passing;
using messaging::spool_reader::Trouble;
using messaging::spool_reader::Verdict;
using platform::line_output::Outcome;

// The pause before the try that follows `failures` failed tries in a row.
Clock::duration retry_pause(std::uint32_t failures) {
    Clock::duration pause =
        platform::test_timing::value(platform::test_timing::Knob::RetryFirst, kRetryFirst);
    for (std::uint32_t n = 1; n < failures && pause < kRetryMost; ++n) pause *= 2;
    return std::min<Clock::duration>(pause, kRetryMost);
}

bool retry_due(const std::optional<Clock::time_point>& at) { return at && Clock::now() >= *at; }

// Everything a running poll does between two waits.
class PollLoop {
  public:
    PollLoop(const PollOptions& o, messaging::listener::Listener& listener,
             std::optional<state::perch::Keeper> session)
        : o_(o),
          listener_(listener),
          zibery_(state::zibery::zibery_dir()),
          alarm_path_(state::zibery::alarm_file(o.id)),
          ready_path_(state::perch::files(o.id).ready()),
          spool_(o.id, zibery_),
          reader_(o.id, zibery_),
          session_(session) {
        // The session's process is one more thing the wait watches: its end costs nothing
        // until it comes. Opened before it is judged, so that an end in between is not missed.
        if (session_) session_end_ = platform::wake::process_end(session_->pid);
        reload_alarms();
        last_output_ = Clock::now();
        watch();
        // A message the spool cannot take is shown at once instead, unless a line is being
        // written (its sender then keeps it).
        listener_.set_fallback([this](const messaging::frame::Message& msg) {
            if (writing_ || done_) return false;
            // Shown without serving the listener meanwhile: this runs inside it.
            if (show(msg.from, msg.body, platform::line_output::sleep_until) != Outcome::Written)
                return false;
            delivered();
            return true;
        });
    }

    // Runs until the poll ends; returns the exit status. Between two rounds it waits for a
    // frame, a change it watches, the next alarm, the pulse or a stop, and nothing else: an
    // idle poll neither wakes nor writes.
    int run() {
        bool kept = false;
        while (!platform::stop_signals::requested()) {
            if (session_gone()) return 0;
            const auto due = waiter_.take();
            if (due.safety || Clock::now() >= next_registry_check_) {
                next_registry_check_ = Clock::now() + kRegistryCheckEvery;
                listener_.register_again_if_missing();
            }
            if (due.looks & kAlarms) reload_alarms_if_changed();
            if (reader_.has_unmarked() && Clock::now() >= next_confirm_) confirm_shown();
            const bool fired = fire_alarms();
            if (o_.live && ((due.looks & kDrops) || drop_rescan_due())) announce_drop_files();
            if ((due.looks & kSpool) || fired || kept || retry_due(spool_retry_)) {
                const bool thorough = Clock::now() >= next_thorough_;
                if (thorough) next_thorough_ = Clock::now() + kClaimAtLeastEvery;
                if (!drain_spool(thorough)) return status_;
            }
            // Delivered rows are removed at a quiet moment: after the drain, a batch a round.
            if (pruning_) prune();
            if (done_) return status_;
            // A one-shot poll whose alarm could not be kept ends with it, when no message
            // came instead.
            if (ended_early() && alarm_failure_ && !state::db::is_busy(*alarm_failure_)) return 1;
            if (pulse_due()) return emit_pulse();
            if (streaming()) {
                // A soft-stopped perch (its ready file removed) ends its stream.
                std::error_code ec;
                if ((due.looks & kReady) && !fs::exists(ready_path_, ec)) return 0;
                if (due.looks & kHandoff) {
                    if (auto target = state::installed_build::handoff_available()) {
                        handoff_target_ = *target;
                        return 0;
                    }
                }
            }

            // What the listener kept is shown by the next drain, in the spool's order.
            auto waitables = waiter_.waitables();
            if (session_end_) waitables.push_back(session_end_->waitable());
            kept = listener_.serve_until(next_deadline(), waitables) > 0;
            if (done_) return 0;
            if (!kept && pulse_due()) return emit_pulse();
        }
        return 0;
    }

    // A newer build this stream should hand over to once its listener is down.
    const std::optional<fs::path>& handoff_target() const { return handoff_target_; }
    // The session's process this poll ended with, once it has; asked again at the end, so that
    // a stop signal that came with the session's end (a hang-up, a tie to it) counts too.
    const std::optional<state::perch::Keeper>& session_ended() {
        if (!ended_with_ && session_ && platform::stop_signals::requested() &&
            state::perch::judge(session_->pid, session_->start) == state::perch::Process::Gone)
            ended_with_ = session_;
        return ended_with_;
    }

  private:
    // Whether the session's process has ended: its end handle turned ready, or (where there is
    // none) a look, at most every kSessionLookEvery, finds it gone.
    bool session_gone() {
        if (!session_) return false;
        if (session_end_) {
            const auto w = session_end_->waitable();
            if (!platform::wake::wait({&w, 1}, Clock::now()) && !first_look_) return false;
        } else if (Clock::now() < next_session_look_) {
            return false;
        }
        first_look_ = false;
        next_session_look_ = Clock::now() + kSessionLookEvery;
        if (state::perch::judge(session_->pid, session_->start) != state::perch::Process::Gone)
            return false;
        ended_with_ = session_;
        return true;
    }

    bool streaming() const { return !o_.once && !o_.pulse_interval; }

    // What the loop watches. A writer touches the spool's marker after every row it keeps, and
    // a soft stop removes the ready file, both in the perch folder; `new-alarm` replaces the
    // alarm file; Claude drops files into the project's .claude folder; a new build is
    // recorded in Claude Code's installed-plugins record.
    void watch() {
        const auto round = std::chrono::milliseconds(
            std::clamp<std::uint64_t>(o_.timeout_ms, kMinRoundMs, INT32_MAX));
        waiter_.watch(state::perch::files(o_.id).folder,
                      {state::perch::files(o_.id).has_messages().filename().string(),
                       ready_path_.filename().string()},
                      kSpool | kReady, round);
        waiter_.watch(alarm_path_.parent_path(), {alarm_path_.filename().string()}, kAlarms, round);
        if (o_.live) {
            std::error_code ec;
            if (const fs::path here = fs::current_path(ec); !ec) {
                std::vector<std::string> names;
                for (const auto& [kind, name] : drop_file_names(o_.id)) names.push_back(name);
                std::error_code missing;
                // A .claude folder made later is watched from then on.
                if (!fs::is_directory(here / ".claude", missing))
                    waiter_.watch(here, {".claude"}, kDrops, kDropScanEvery);
                waiter_.watch(here / ".claude", std::move(names), kDrops, kDropScanEvery);
            }
        }
        if (streaming()) {
            if (const auto config = state::installed_build::config_dir())
                waiter_.watch(*config / state::installed_build::RECORD_FOLDER,
                              {state::installed_build::RECORD_NAME}, kHandoff, kHandoffCheckEvery);
        }
    }

    // The end of the next wait: the next round the waiter asks for, the next alarm, the pulse,
    // a drop file to announce again, a failed alarm to retry.
    Clock::time_point next_deadline() const {
        auto deadline = waiter_.next_round();
        if (const auto alarm = cmd::new_alarm::next_pulse_epoch(cache_)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::max(deadline - Clock::now(), Clock::duration::zero()));
            deadline = std::min(
                deadline, compute_loop_deadline(static_cast<std::uint64_t>(left.count()), alarm));
        }
        if (alarm_retry_) deadline = std::min(deadline, *alarm_retry_);
        if (spool_retry_) deadline = std::min(deadline, *spool_retry_);
        if (reader_.has_unmarked()) deadline = std::min(deadline, next_confirm_);
        if (o_.pulse_interval) deadline = std::min(deadline, pulse_deadline());
        if (session_ && !session_end_) deadline = std::min(deadline, next_session_look_);
        if (drop_rescan_) deadline = std::min(deadline, *drop_rescan_);
        // More to remove: the next round comes at once, once the listener has been looked at.
        if (pruning_) deadline = Clock::now();
        return deadline;
    }

    bool drop_rescan_due() const { return drop_rescan_ && Clock::now() >= *drop_rescan_; }

    Clock::time_point pulse_deadline() const {
        return last_output_ +
               std::chrono::seconds(static_cast<std::int64_t>(
                   std::min<std::uint64_t>(*o_.pulse_interval, 100ull * 365 * 86400)));
    }
    bool pulse_due() const { return o_.pulse_interval && Clock::now() >= pulse_deadline(); }

    int emit_pulse() {
        const auto now = platform::local_time::format_utc_iso(base::time::now_epoch_secs());
        (void)platform::line_output::write_line(
            fmt::format("PULSE_TRIGGER ({})\n", now.value_or("")), serve_meanwhile(),
            platform::stop_signals::requested);
        return 0;
    }

    // A line standard output did not take ends the poll: with a failure status, unless a stop
    // signal interrupted the write.
    void output_failed() {
        status_ = platform::stop_signals::requested() ? 0 : 1;
        if (status_ != 0)
            std::fprintf(stderr, "poll of %s: standard output failed\n", o_.id.c_str());
    }

    void delivered() {
        last_output_ = Clock::now();
        if (o_.once) done_ = true;
    }

    // While standard output cannot take a line, the listener goes on keeping and answering
    // messages: a reader that stopped reading holds up no sender.
    platform::line_output::Wait serve_meanwhile() {
        return [this](Clock::time_point until) { (void)listener_.serve_until(until); };
    }

    // Writes one message's line.
    Outcome show(std::string_view from, std::string_view body,
                 const platform::line_output::Wait& wait) {
        writing_ = true;
        const Outcome outcome = write_event(from, body, wait);
        writing_ = false;
        if (outcome == Outcome::Torn)
            std::fprintf(stderr,
                         "poll of %s: a line was cut short; its message waits to be shown whole\n",
                         o_.id.c_str());
        return outcome;
    }

    // Shows the waiting non-deferred rows (one in one-shot mode), each counted as delivered
    // only once its line is written; a row that could not be shown, and every row after it,
    // waits where it was. The spool stays open for the poll's life, and a spool that no other
    // connection changed since the last look is not read at all, unless `thorough` (which also
    // frees the claims of readers that died). False when the poll must end: its output failed,
    // or a one-shot poll met a spool it cannot read.
    bool drain_spool(bool thorough) {
        const auto conn = spool_.connection();
        if (!conn) return spool_trouble({Trouble::Step::Open, conn.error(), {}});
        // Read before the claim: what another connection commits after it is looked at next
        // time. Rows shown whose delivery could not be recorded are tried again regardless.
        const bool unchanged = spool_.unchanged();
        if (!thorough && unchanged && !reader_.has_unmarked() && !retry_due(spool_retry_))
            return true;
        // A lock another process holds is waited for only briefly: the next round tries again,
        // and meanwhile the listener is served.
        state::db::set_busy_timeout(**conn, kDrainLockWait);
        bool output_ok = true;
        const auto reading = reader_.show_each(
            **conn,
            {.which = state::spool::Rows::NonDeferred,
             .limit = o_.once ? std::optional<std::size_t>(1) : std::nullopt},
            [&](const state::spool::SpoolRow& row) {
                if (show(row.from_id, row.body, serve_meanwhile()) != Outcome::Written) {
                    output_ok = false;
                    return Verdict::Stop;
                }
                delivered();
                pruning_ = true;
                return Verdict::Shown;
            });
        bool claimed = true;
        for (const auto& trouble : reading.troubles) {
            if (trouble.step != Trouble::Step::Claim) {
                say(trouble);
                // A one-shot poll says with its status that its row is not marked.
                if (trouble.step == Trouble::Step::Mark && !is_passing(trouble) && ended_early())
                    status_ = 1;
                continue;
            }
            claimed = false;
            spool_.close();
            if (!spool_trouble(trouble)) return false;
        }
        if (!output_ok) {
            output_failed();
            return false;
        }
        if (claimed) {
            spool_back();
            // One-shot mode takes one row: another may wait.
            if (!o_.once) spool_.seen();
        }
        return true;
    }

    // One-shot and pulse polls end rather than wait on a spool that cannot be read.
    bool ended_early() const { return o_.once || o_.pulse_interval; }

    void say(const Trouble& trouble) const {
        std::fprintf(stderr, "%s\n", describe(o_.id, trouble).c_str());
    }

    // The spool would not be opened or claimed: said once for as long as it lasts, then tried
    // again after a pause that grows. False when the poll must end: a one-shot poll ends with
    // status 1, unless another process only held the spool for a moment.
    bool spool_trouble(const Trouble& trouble) {
        if (!spool_retry_) say(trouble);
        spool_failures_++;
        spool_retry_ = Clock::now() + retry_pause(spool_failures_);
        if (ended_early() && !is_passing(trouble)) {
            status_ = 1;
            return false;
        }
        return true;
    }

    // The spool reads again.
    void spool_back() {
        spool_failures_ = 0;
        spool_retry_.reset();
    }

    // Removes one batch of the delivered rows the spool no longer needs; goes on at the next
    // round while a whole batch went. A spool that is busy or cannot be written is left for
    // the next drain.
    void prune() {
        pruning_ = false;
        const auto conn = spool_.connection();
        if (!conn) return;
        state::db::set_busy_timeout(**conn, kDrainLockWait);
        const auto removed = state::spool::remove_delivered(**conn);
        pruning_ = removed && *removed == state::spool::kRemoveBatch;
    }

    // Tries again to mark the rows shown whose delivery could not be recorded.
    void confirm_shown() {
        next_confirm_ = Clock::now() + kConfirmRetry;
        const auto conn = spool_.connection();
        if (!conn) return;
        state::db::set_busy_timeout(**conn, kDrainLockWait);
        (void)reader_.mark_noted(**conn);
    }

    void reload_alarms() {
        auto [entries, mtime] = cmd::new_alarm::load_with_mtime(alarm_path_);
        cache_ = std::move(entries);
        alarm_mtime_ = mtime;
    }

    void reload_alarms_if_changed() {
        std::error_code ec;
        std::optional<fs::file_time_type> mtime;
        if (auto t = fs::last_write_time(alarm_path_, ec); !ec) mtime = t;
        if (mtime != alarm_mtime_) reload_alarms();
    }

    // Fires the alarms that are due; touches no file when none is. True when one may have
    // gone into the spool. An alarm that could not be kept is tried again after a pause that
    // grows with each failure in a row (each try says why it failed), never at every round.
    bool fire_alarms() {
        if (alarm_retry_ && Clock::now() < *alarm_retry_) return false;
        const auto now = base::time::now_epoch_secs();
        const auto due = [&] {
            return std::any_of(cache_.begin(), cache_.end(),
                               [&](const auto& e) { return e.epoch <= now; });
        };
        if (!due()) {
            alarm_retry_.reset();
            return false;
        }
        alarm_failure_ = cmd::new_alarm::drain_due_into_cache(cache_, o_.id, alarm_path_);
        std::error_code ec;
        if (auto t = fs::last_write_time(alarm_path_, ec); !ec) alarm_mtime_ = t;
        if (due()) {
            alarm_retry_ = Clock::now() + retry_pause(++alarm_failures_);
        } else {
            alarm_failures_ = 0;
            alarm_retry_.reset();
            alarm_failure_.reset();
        }
        return true;
    }

    void announce_drop_files() {
        drop_rescan_.reset();
        std::error_code ec;
        const fs::path here = fs::current_path(ec);
        if (ec) return;
        const auto now = Clock::now();
        for (const auto& [kind, path] : scan_drop_files(here, o_.id)) {
            auto& last = announced_[kind + "\n" + path];
            if (last == Clock::time_point{} || now - last >= kDropAnnounceAgain) {
                last = now;
                if (const auto sent = messaging::delivery::deliver_body(
                        state::zibery::psyche_id(o_.id), o_.id,
                        messaging::event::compose_file_drop_event(kind, path, o_.id));
                    !sent)
                    base::eprint_warning(fmt::format("file-drop event not sent: {}", sent.error()));
            }
            // Still there then: the wrapper kept it, and it is handed over again.
            const auto again = last + kDropAnnounceAgain;
            drop_rescan_ = drop_rescan_ ? std::min(*drop_rescan_, again) : again;
        }
    }

    const PollOptions& o_;
    messaging::listener::Listener& listener_;
    fs::path zibery_;
    fs::path alarm_path_;
    fs::path ready_path_;
    std::vector<cmd::new_alarm::AlarmEntry> cache_;
    std::optional<fs::file_time_type> alarm_mtime_;
    std::map<std::string, Clock::time_point> announced_;
    Clock::time_point last_output_;
    std::optional<fs::path> handoff_target_;
    platform::waiter::Waiter waiter_;
    state::spool::HeldSpool spool_;
    std::optional<Clock::time_point> alarm_retry_;
    std::uint32_t alarm_failures_ = 0;
    // Why the last firing could not keep an alarm.
    std::optional<state::db::DbError> alarm_failure_;
    // While the spool cannot be opened or claimed: when to try again, and how many tries
    // failed in a row.
    std::optional<Clock::time_point> spool_retry_;
    std::uint32_t spool_failures_ = 0;
    std::optional<Clock::time_point> drop_rescan_;
    Clock::time_point next_thorough_{};
    Clock::time_point next_registry_check_ = Clock::now() + kRegistryCheckEvery;
    // Shows the spool's rows; keeps those shown whose delivery could not be recorded yet (they
    // stay claimed by this process, and noted beside the spool). When to try them again:
    messaging::spool_reader::Reader reader_;
    Clock::time_point next_confirm_{};
    // Delivered rows may wait to be removed (a spool kept by an older build holds them all).
    bool pruning_ = true;
    // The session's process (the Claude Code process above, for a psyche's poll its wrapper),
    // and what tells this poll that it ended.
    std::optional<state::perch::Keeper> session_;
    std::optional<platform::wake::Handle> session_end_;
    std::optional<state::perch::Keeper> ended_with_;
    Clock::time_point next_session_look_{};
    bool first_look_ = true;  // the process may have ended before its handle was opened
    bool writing_ = false;    // a line is being written
    bool done_ = false;
    int status_ = 0;
};

// Runs the newer build in this poll's place and ends when it ends; a stop signal sent to this
// process reaches it too.
int run_handoff(const fs::path& target, const PollOptions& o) {
    // The newer build never hands this build over again (a launcher script installed as the
    // build is never the running file).
    auto code = platform::handoff::spawn_and_wait_inherit_stdio(
        target.string(), handoff_argv(o.id, o.live, o.psyche),
        {{platform::env_name::ZIB_HANDOFF_CHILD, "1"},
         {platform::env_name::ZIB_HANDOFF_BUILD,
          state::installed_build::build_identity(target).value_or("")}},
        [](std::uint32_t pid) { platform::stop_signals::forward_to(pid); });
    platform::stop_signals::stop_forwarding();
    if (!code) {
        std::fprintf(stderr, "hand-off to %s failed: %s\n",
                     base::path_text::to_utf8(target).c_str(), code.error().c_str());
        return 1;
    }
    return *code;
}

// A live agent's psyche perch is its wrapper's alone: the wrapper's inner poll
// (ZIB_UNDER_WRAPPER=1, --psyche) sets it up and polls it. Anyone else would take the psyche's
// messages and leave the perch another role's, which no start or revive takes over. True, after
// saying why, for such an id outside that poll.
bool psyche_perch_refused(const std::string& id, bool psyche_poll) {
    const auto self = state::zibery::self_of_psyche(id);
    if (!self) return false;
    if (psyche_poll && platform::env::get(platform::env_name::ZIB_UNDER_WRAPPER) == "1")
        return false;
    std::fprintf(stderr,
                 "'%s' is the psyche perch of live agent %s: only the agent's psyche wrapper sets "
                 "it up and polls it. `zib live start %s` (or `zib live revive %s`) brings the "
                 "psyche up; `zib send %s` or `zib live commune %s` writes to it.\n",
                 id.c_str(), self->c_str(), self->c_str(), self->c_str(), id.c_str(),
                 self->c_str());
    return true;
}

}  // namespace

int run_setup(const std::string& id, const std::string& mode) {
    if (!base::id_validate::ids_valid_or_report({id})) return 1;
    if (psyche_perch_refused(id, false)) return 1;
    const PollOptions o{.id = id, .mode = mode};
    if (auto w = state::perch::bring_online(id, mode, state_for(o)); !w) {
        std::fprintf(stderr, "%s\n", w.error().c_str());
        return 1;
    }
    std::printf("SETUP:%s (mode %s)\n", id.c_str(), mode.c_str());
    return platform::file_io::finish_stdout(0);
}

int run_poll(const PollOptions& o) {
    if (!base::id_validate::ids_valid_or_report({o.id})) return 1;
    if (psyche_perch_refused(o.id, o.psyche)) return 1;
    const bool child = is_handoff_child();
    // Before anything can start a successor, so that a stop signal is never lost.
    platform::stop_signals::install();

    // `--setup` does what `setup` does before anything else, so the perch is set up even when
    // this poll then hands over or leaves the hand-off to its wrapper.
    if (o.setup) {
        if (auto w =
                state::perch::bring_online(o.id, o.mode, state_for(o), std::nullopt, o.session_id);
            !w) {
            std::fprintf(stderr, "%s\n", w.error().c_str());
            return 1;
        }
    }

    if (!child) {
        if (auto target = state::installed_build::handoff_available()) {
            if (platform::env::get(platform::env_name::ZIB_UNDER_WRAPPER) == "1") {
                // The psyche wrapper hands itself over; this poll leaves everything as it was.
                std::fprintf(stderr, "HANDOFF_DEFER:%s\n", o.id.c_str());
                return base::exit_status::kHandoffDeferred;
            }
            // A one-shot or pulse poll would never end under a newer build.
            if (!o.once && !o.pulse_interval) return run_handoff(*target, o);
        }
    }

    // The record names this process from the start, so that `stop` can end a poll that is
    // still starting; an earlier record's ready file removed meanwhile means it was stopped.
    if (auto w = state::perch::bring_online(o.id, o.mode, state_for(o),
                                            platform::this_process::pid(), o.session_id);
        !w) {
        std::fprintf(stderr, "%s\n", w.error().c_str());
        return 1;
    }
    // The loop's own deadline bounds every wait, --timeout included.
    auto listener = messaging::listener::Listener::bind(o.id, std::chrono::milliseconds(INT32_MAX));
    if (!listener) {
        messaging::listener::mark_info_pid_busy(state::perch::files(o.id).info());
        std::fprintf(stderr, "%s\n", listener.error().c_str());
        return 1;
    }
    std::error_code ec;
    // A stop that came too early to read this record still takes the perch offline.
    if (state::perch::stop_requested_since(state::perch::files(o.id).folder,
                                           platform::process_identity::own_start_token()))
        fs::remove(state::perch::files(o.id).ready(), ec);
    if (platform::stop_signals::requested() || !fs::exists(state::perch::files(o.id).ready(), ec)) {
        listener->shutdown();
        return 0;
    }
    const auto record = state::perch_record::read_info(state::perch::files(o.id).info());
    PollLoop loop(o, *listener, record ? state::perch::session_process(*record) : std::nullopt);
    const int status = loop.run();
    listener->shutdown();
    if (const auto& ended = loop.session_ended()) {
        // A psyche's wrapper that ended is a crash: its perch stays marked for the spine to
        // revive. Any other session that ended takes its perch offline until it returns.
        if (state_for(o) == PerchState::Psyche) {
            std::fprintf(stderr, "poll of %s: its wrapper (process %u) has ended\n", o.id.c_str(),
                         ended->pid);
            return 0;
        }
        std::fprintf(stderr,
                     "poll of %s: its session's process %u has ended; the perch is offline "
                     "until the session is resumed\n",
                     o.id.c_str(), ended->pid);
        if (auto off = state::perch::end_with_session(state::perch::files(o.id).folder); !off)
            std::fprintf(stderr, "poll of %s: %s\n", o.id.c_str(), off.error().c_str());
        return 0;
    }
    if (loop.handoff_target()) return run_handoff(*loop.handoff_target(), o);
    return status;
}

}  // namespace cmd::poll
