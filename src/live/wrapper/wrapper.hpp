#pragma once
// The psyche wrapper: the long-lived process that keeps a live agent's psyche session going.
// It polls the psyche's perch one message at a time, answers control messages, feeds ordinary
// ones to the psyche's Claude session and delivers the markers of its answers.
//
// WrapperState is the one owner of the wrapper's state; its members all live in wrapper.cpp,
// in the order of the loop. The modules beside it (inner_poll, echo_fire, orphan, file_drop,
// arms, claude) hold the pure parts: what to run, how to read it, what to decide.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "live/agent_lock.hpp"
#include "live/start.hpp"
#include "live/wrapper/arms.hpp"
#include "live/wrapper/claude.hpp"
#include "live/wrapper/held_deliveries.hpp"

namespace live::wrapper {

// Strictly more than a day since the last fresh launch.
bool daily_refresh_due(std::chrono::seconds since_fresh_launch);

// Where a REPLY goes: the message's sender when it is a valid agent id other than the psyche
// itself, else the Self.
std::string reply_target(std::string_view msg, std::string_view self_id,
                         std::string_view psyche_id);

// True when a line of `msg`, trimmed, begins with PULSE_TRIGGER.
bool is_pulse(std::string_view msg);

// How the loop ended: by itself (the psyche's perch is then taken offline); by handing the
// agent over to a newer build, whose successor keeps the perch; or by giving up on a failure
// it could not get past, which leaves the perch online, as a crash would, for a revive.
enum class LoopEnd { Ended, HandedOver, Crashed };

// The tag of the notice the Self gets when its psyche's wrapper gives up.
inline constexpr char PSYCHE_CRASHED_TAG[] = "PSYCHE_CRASHED: ";

// The pause before the `failures`-th inner poll in a row that failed is retried: `first`,
// doubled for each failure before it, never more than `most`.
std::chrono::milliseconds poll_retry_pause(std::uint32_t failures, std::chrono::milliseconds first,
                                           std::chrono::milliseconds most);

// What a hand-off attempt came to: Done when another process is the agent's wrapper now.
enum class HandOff { Done, Failed };

class WrapperState : public FireDispatcher, public FileDropDispatcher {
  public:
    using Instant = std::chrono::steady_clock::time_point;

    std::string self_id;
    std::string psyche_id;
    std::string session_uuid;
    std::uint64_t period = 0;
    std::uint32_t gen = 0;
    std::string session_name;
    std::uint32_t iteration = 0;
    std::filesystem::path log_path;
    std::filesystem::path exe;
    std::string cli_binary = live::start::kHostProgram;
    Instant last_fresh_launch;
    std::optional<std::uint64_t> next_pulse_override;
    bool hydrated_from_handoff = false;
    // How long a Self found gone has to come back before the wrapper ends.
    std::chrono::milliseconds orphan_grace{5000};
    // After an inner poll that failed (it printed nothing and the psyche's ready file is still
    // there: a full disk, a perch that cannot be written for a while) the loop pauses before it
    // polls again, longer after each failure in a row.
    std::chrono::milliseconds poll_retry_first{1000};
    std::chrono::milliseconds poll_retry_most{30000};
    // How long inner polls may fail without a break before the wrapper gives up: one pulse
    // period, the longest the psyche is ever meant to go without being woken.
    std::chrono::milliseconds poll_failure_limit{0};
    // How long an ending wrapper goes on trying the replies and notices it holds (ones it could
    // not keep at once, tried again with the pauses of a failed poll), unless it was stopped.
    std::chrono::milliseconds held_patience{60000};
    // The agent's wrapper lock, held by the `_psyche-wrapper` process for its life (a hand-off
    // passes it on); none where the state runs outside that command.
    std::optional<agent_lock::WrapperClaim> claim;

    // The state of a wrapper started with these command-line values. A process started with
    // KVR_WRAPPER_HANDOFF=1 takes over its predecessor's session from the hand-off file.
    // Throws Stop when the state home cannot be resolved.
    WrapperState(std::string self_id, std::uint64_t period, std::uint32_t gen,
                 std::string session_name);

    // Starts up, runs the loop until it ends, then takes the psyche's leave and cleans up;
    // after a hand-off it leaves everything to the successor.
    LoopEnd run();

    // ---- the loop's steps
    void log(std::string_view text) const;
    void init_session();
    void drain_stale_init_signoffs() const;
    bool check_orphan();
    void fire_echo_commune_if_due();
    void fire_echo_commune_force(const std::string& prior_uuid, bool forward_to_self,
                                 const std::string& source) const;
    // True when a summariser was started.
    bool fire_echo_commune_inner(const std::string& session_uuid, bool force,
                                 bool forward_to_self) const;
    HandOff perform_wrapper_handoff(const std::filesystem::path& target);
    std::optional<std::pair<int, std::string>> poll_psyche();
    std::uint64_t select_pulse_period();
    std::string compose_passive_context() const;
    // The psyche's last turn, on a sign-off envelope; the loop ends after it. The markers of
    // its answer (a farewell) are delivered like any turn's.
    void final_session(std::string_view envelope) const;
    std::optional<std::string> resume_session_checked(std::string_view text) const;
    std::pair<std::optional<std::string>, int> resume_session_with_exit(
        std::string_view text) const;
    void handle_pulse_trigger_recovery(std::string_view text);
    FileDropOutcome process_file_drop(const std::string& kind, const std::string& path) const;
    void deliver_markers(std::string_view msg, std::string_view response) const;
    // Runs the final turn for a sign-off that arrived while the loop was busy and is still
    // waiting in the spool (for an orphaned psyche, the orphan check's envelope when none
    // waits); true when a final turn ran. The summariser's briefs that wait ahead of it are
    // fed first, in their order: the orphan road runs the summariser so that the psyche has
    // its last brief before it takes its leave.
    bool take_pending_signoff();
    void cleanup();

    // ---- the arms' interfaces
    void dispatch_force(const std::string& prior_uuid, bool forward_to_self,
                        const std::string& source) const override;
    FileDropOutcome dispatch_drop(const std::string& kind, const std::string& path) const override;
    void log_line(std::string_view msg) const override { log(msg); }
    std::string_view self_agent_id() const override { return self_id; }

  private:
    // ---- the loop's phases, in their order (nothing: the loop goes on)
    void start_up();
    LoopEnd poll_loop();
    std::optional<LoopEnd> iterate();
    std::optional<LoopEnd> hand_off_to_newer_build();
    std::optional<LoopEnd> hand_off_deferred_by_poll();
    bool ready_before_poll();
    void refresh_session_if_due();
    std::optional<LoopEnd> after_empty_poll();
    std::optional<LoopEnd> after_failed_poll();
    // Waits `pause`; false when the psyche's ready file went or a stop came meanwhile.
    bool pause_before_retry(std::chrono::milliseconds pause);
    // True once a stop request (SIGTERM, Windows' stop event) came: the loop ends as it would
    // with its ready file gone, and starts no new run.
    bool stopping();
    // The Self hears that its psyche's wrapper gave up, and why.
    void tell_self_of_crash() const;
    std::optional<LoopEnd> dispatch(const std::string& msg);
    void converse(const std::string& msg);
    void take_leave();

    // One turn of the session through `program`.
    claude::RunResult resume_with(const std::string& program, std::string_view text) const;
    // Records the new generation in the agent's context history.
    void record_generation_in_history() const;
    bool generation_claimed_ = false;
    // Whether the latest turn ran to a normal end: a pulse the psyche chose not to answer
    // needs no recovery.
    mutable bool last_turn_ran_ = false;
    // The sign-off envelope of the latest orphan check, for the final turn when the loop ends
    // on it and no copy of it waits in the spool.
    std::optional<std::string> orphan_envelope_;
    // Inner polls in a row that failed, since when, and what the last one said.
    std::uint32_t failed_polls_ = 0;
    Instant failing_since_{};
    std::string last_poll_error_;
    // Why the wrapper gave up, when it did.
    std::optional<std::string> crash_;
    bool stopped_ = false;
    // The identity of a newer build whose successor did not take over.
    std::optional<std::string> failed_build_;
    // How the loop came to its end, for the leave-taking after it.
    bool orphaned_ = false;
    bool final_turn_taken_ = false;
    // Replies and notices not kept at once, tried again until they are or the wrapper ends:
    // made at the first delivery, with the log and the pauses of that moment. Sending is part
    // of even the steps that change nothing else.
    HeldDeliveries& held() const;
    mutable std::unique_ptr<HeldDeliveries> held_;
};

// The `_psyche-wrapper` command. Returns the exit status.
int run_psyche_wrapper(const std::string& self_id, std::uint64_t period, std::uint32_t gen,
                       const std::string& session_name);

}  // namespace live::wrapper
