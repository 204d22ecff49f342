#include "live/agent_lock.hpp"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <thread>
#include <utility>

#include "base/path_text.hpp"
#include "base/time.hpp"
#include "platform/env.hpp"
#include "platform/file_io.hpp"
#include "platform/process.hpp"
#include "platform/process_identity.hpp"
#include "platform/process_tree.hpp"
#include "platform/this_process.hpp"
#include "state/zibery.hpp"

namespace live::agent_lock {

namespace {

using Clock = std::chrono::steady_clock;

// How long a new wrapper may take to hold its lock and name itself.
constexpr auto kWrapperStartLimit = std::chrono::seconds(30);
// How long the agent's processes get to end when asked, and then when forced.
constexpr auto kAskedToEnd = std::chrono::seconds(5);
constexpr auto kForcedToEnd = std::chrono::seconds(5);
constexpr auto kLookAgain = std::chrono::milliseconds(10);
static_assert(kLaunchHoldLimit > kAskedToEnd + kForcedToEnd + kWrapperStartLimit + kForcedToEnd,
              "a start must fit in the time its launch lock may be held");
// How often a waiter tries the launch lock again, and how long past its holder's time it waits
// still (the holder's clock and its own may differ by a rounding).
constexpr auto kLaunchLookAgain = std::chrono::milliseconds(20);
constexpr std::int64_t kHolderGraceSecs = 2;

fs::path pid_file(std::string_view self_id) { return state::zibery::wrapper_pid_file(self_id); }

// The launch lock's file lies beside the pid file, like the wrapper lock's.
fs::path launch_file(std::string_view self_id) {
    fs::path file = pid_file(self_id);
    file.replace_extension(".launch");
    return file;
}

// Beside the pid file too: "<pid> <start token>" of the wrapper the pid file names, so that it
// is known exactly. The pid file itself keeps the bare number older builds read.
fs::path start_file(std::string_view self_id) {
    fs::path file = pid_file(self_id);
    file.replace_extension(".start");
    return file;
}

// Milliseconds on the monotonic clock, which every process of the machine shares and no
// setting of the wall clock moves.
std::int64_t monotonic_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
        .count();
}

// The holder of the launch lock as it named itself in the launch file: "<pid> <start token>
// <since> <until> <since_ms> <until_ms>", Unix seconds and then the same two moments on the
// monotonic clock (a holder of an older build writes only the first four).
struct Holder {
    std::uint32_t pid = 0;
    std::uint64_t token = 0;
    std::int64_t since = 0;
    std::int64_t until = 0;
    std::optional<std::int64_t> since_ms;
    std::optional<std::int64_t> until_ms;

    // Whether the holder kept the lock past the time it allowed itself (and a little more: the
    // rounding of its own clock readings).
    bool past() const {
        if (since_ms && until_ms) return monotonic_ms() > *until_ms + kHolderGraceSecs * 1000;
        return base::time::now_epoch_secs() > until + kHolderGraceSecs;
    }
    std::int64_t held_secs() const {
        if (since_ms) return (monotonic_ms() - *since_ms) / 1000;
        return base::time::now_epoch_secs() - since;
    }
};

std::optional<Holder> read_holder(std::string_view self_id) {
    const auto text = platform::file_io::read_regular_file(launch_file(self_id), 128,
                                                           platform::file_io::Links::Refuse);
    if (!text) return std::nullopt;
    const char* at = text->data();
    const char* const end = text->data() + text->size();
    const auto field = [&](auto& value) {
        while (at != end && (*at == ' ' || *at == '\n')) ++at;
        const auto [next, ec] = std::from_chars(at, end, value);
        if (ec != std::errc{}) return false;
        at = next;
        return true;
    };
    Holder holder;
    if (!field(holder.pid) || !field(holder.token) || !field(holder.since) || !field(holder.until))
        return std::nullopt;
    std::int64_t since_ms = 0, until_ms = 0;
    if (field(since_ms) && field(until_ms)) {
        holder.since_ms = since_ms;
        holder.until_ms = until_ms;
    }
    return holder;
}

// Names this process as the holder, meaning to let go within `hold`. A name that cannot be
// written only leaves waiters to their own limit.
void name_holder(std::string_view self_id, std::chrono::seconds hold) {
    const std::int64_t now = base::time::now_epoch_secs();
    const std::int64_t now_ms = monotonic_ms();
    (void)platform::file_io::atomic_write_string(
        launch_file(self_id),
        fmt::format("{} {} {} {} {} {}\n", platform::this_process::pid(),
                    platform::process_identity::own_start_token(), now, now + hold.count(), now_ms,
                    now_ms + std::chrono::milliseconds(hold).count()));
}

// Why a waiter gave up on the launch lock, naming its holder when it named itself.
std::string held_too_long(std::string_view self_id, const std::optional<Holder>& holder) {
    if (!holder)
        return fmt::format(
            "the launch lock of live agent {} has been held for over {} s by a process that does "
            "not name itself in {}; end that process, then try again",
            self_id, kLaunchHoldLimit.count(), base::path_text::to_utf8(launch_file(self_id)));
    return fmt::format(
        "the launch lock of live agent {} is held by process {} for {} s now, past the {} s it "
        "allowed itself (is it suspended?); resume or end process {}, then try again",
        self_id, holder->pid, holder->held_secs(), holder->until - holder->since, holder->pid);
}

// Whether some process holds the wrapper lock. Exact only under the launch lock, where the
// look itself cannot keep a starting wrapper from its lock.
bool wrapper_lock_held(std::string_view self_id) {
    const auto probe = platform::file_lock::FileLock::try_beside(pid_file(self_id));
    return probe && !probe->has_value();
}

// The agent's processes but this one.
std::vector<std::uint32_t> tagged(std::string_view self_id) {
    return platform::process_tree::with_environment(AGENT_ENV, agent_tag(self_id));
}

// Waits up to `limit` for `done`; true when it came.
template <typename Pred>
bool wait_for(Clock::duration limit, Pred done) {
    const auto until = Clock::now() + limit;
    for (;;) {
        if (done()) return true;
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(kLookAgain);
    }
}

}  // namespace

std::string agent_tag(std::string_view self_id) {
    std::error_code ec;
    const fs::path file = pid_file(self_id);
    const fs::path resolved = fs::weakly_canonical(file, ec);
    return base::path_text::to_utf8(ec ? file : resolved);
}

platform::spawn::EnvPairs environment_for(std::optional<std::string_view> self_id) {
    if (!self_id) return platform::env::edited(platform::env::snapshot(), {AGENT_ENV}, {});
    return platform::env::edited(platform::env::snapshot(), {}, {{AGENT_ENV, agent_tag(*self_id)}});
}

std::optional<PidRecord> read_pid_file(std::string_view self_id) {
    const fs::path path = pid_file(self_id);
    const auto text =
        platform::file_io::read_regular_file(path, 64, platform::file_io::Links::Refuse);
    if (!text) return std::nullopt;
    std::string_view digits(*text);
    while (!digits.empty() &&
           (digits.back() == '\n' || digits.back() == '\r' || digits.back() == ' '))
        digits.remove_suffix(1);
    std::uint32_t pid = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (ec != std::errc{} || end != digits.data() + digits.size() || pid == 0) return std::nullopt;
    PidRecord record{pid, platform::file_io::mtime_epoch(path), std::nullopt};
    // The start token counts only beside the pid it was written for.
    if (const auto start = platform::file_io::read_regular_file(start_file(self_id), 64,
                                                                platform::file_io::Links::Refuse)) {
        std::uint32_t start_pid = 0;
        std::uint64_t token = 0;
        const char* at = start->data();
        const char* const stop = start->data() + start->size();
        const auto [after_pid, pid_ec] = std::from_chars(at, stop, start_pid);
        if (pid_ec == std::errc{} && after_pid != stop && *after_pid == ' ') {
            const auto [after_token, token_ec] = std::from_chars(after_pid + 1, stop, token);
            if (token_ec == std::errc{} && start_pid == pid && token != 0 &&
                (after_token == stop || *after_token == '\n'))
                record.start = token;
        }
    }
    return record;
}

bool PidRecord::running() const {
    if (start) return platform::process_identity::is_same_process(pid, *start);
    // A wrapper of an older build names only its pid.
    return platform::process_tree::is_ours(pid, written);
}

bool pid_file_names_running_wrapper(std::string_view self_id) {
    const auto record = read_pid_file(self_id);
    return record && record->running();
}

void remove_pid_file(std::string_view self_id) {
    std::error_code ec;
    fs::remove(pid_file(self_id), ec);
    fs::remove(start_file(self_id), ec);
}

std::expected<Launch, LaunchError> Launch::take(std::string_view self_id,
                                                std::chrono::seconds hold) {
    const auto began = Clock::now();
    for (;;) {
        auto lock = platform::file_lock::FileLock::try_beside(launch_file(self_id));
        if (!lock)
            return std::unexpected(
                LaunchError{"cannot lock " + launch_file(self_id).string() + ": " + lock.error()});
        if (*lock) {
            name_holder(self_id, hold);
            return Launch(std::string(self_id), std::move(**lock));
        }
        // A name left by a holder that is gone (killed before it could take it away) names
        // nobody: the lock is someone else's, who has not named itself yet or cannot.
        auto holder = read_holder(self_id);
        if (holder && !platform::process_identity::is_same_process(holder->pid, holder->token))
            holder.reset();
        const bool past = holder ? holder->past() : Clock::now() - began > kLaunchHoldLimit;
        if (past) return std::unexpected(LaunchError{held_too_long(self_id, holder), true});
        std::this_thread::sleep_for(kLaunchLookAgain);
    }
}

Launch::Launch(Launch&& other) noexcept
    : self_id_(std::move(other.self_id_)),
      lock_(std::move(other.lock_)),
      named_(std::exchange(other.named_, false)) {}

Launch::~Launch() {
    if (!named_) return;
    // Taken away while the lock is still held, so that no waiter reads it of the next holder.
    if (const auto holder = read_holder(self_id_);
        holder && holder->pid == platform::this_process::pid() &&
        holder->token == platform::process_identity::own_start_token()) {
        std::error_code ec;
        fs::remove(launch_file(self_id_), ec);
    }
}

bool Launch::wrapper_running() const {
    return wrapper_lock_held(self_id_) || pid_file_names_running_wrapper(self_id_);
}

namespace {

// Ends the processes `named` and every process of the agent but the caller, asking first,
// then forcing; returns once they are gone and, with `lock_free`, the wrapper lock is free.
void end_all_of(std::string_view self_id, const std::vector<std::uint32_t>& named, bool lock_free) {
    const auto end_all = [&](void (*end)(std::uint32_t)) {
        for (const auto pid : named) end(pid);
        // What a dying process starts in its last moment is found on the next look.
        for (const auto pid : tagged(self_id)) end(pid);
    };
    const auto all_gone = [&] {
        if (lock_free && wrapper_lock_held(self_id)) return false;
        for (const auto pid : named)
            if (!platform::process::has_ended(pid)) return false;
        for (const auto pid : tagged(self_id))
            if (!platform::process::has_ended(pid)) return false;
        return true;
    };
    end_all(platform::spawn::terminate_pid);
    if (!wait_for(kAskedToEnd, [&] {
            if (all_gone()) return true;
            end_all(platform::spawn::terminate_pid);
            return false;
        }))
        (void)wait_for(kForcedToEnd, [&] {
            end_all(platform::spawn::kill_pid);
            return all_gone();
        });
}

}  // namespace

bool end_agent_processes(std::string_view self_id) {
    const bool running = wrapper_lock_held(self_id) || pid_file_names_running_wrapper(self_id);
    // A wrapper of a build that sets no tag is still named by the pid file.
    std::vector<std::uint32_t> named;
    if (const auto record = read_pid_file(self_id); record && record->running())
        named.push_back(record->pid);
    end_all_of(self_id, named, true);
    return running;
}

void end_processes_below_wrapper(std::string_view self_id) {
    if (!tagged(self_id).empty()) end_all_of(self_id, {}, false);
}

bool Launch::end_agent_processes() const { return agent_lock::end_agent_processes(self_id_); }

bool end_dead_wrapper_leftovers(std::string_view self_id) {
    const auto launch = platform::file_lock::FileLock::try_beside(launch_file(self_id));
    if (!launch || !launch->has_value()) return false;
    if (wrapper_lock_held(self_id) || pid_file_names_running_wrapper(self_id)) return false;
    if (tagged(self_id).empty()) return false;
    end_agent_processes(self_id);
    return true;
}

std::expected<std::uint32_t, std::string> Launch::start_wrapper(
    const fs::path& program, const std::vector<std::string>& args,
    const platform::spawn::EnvPairs& env) const {
    const auto pid =
        platform::spawn::spawn_detached_no_inherit(base::path_text::to_utf8(program), args, env);
    if (!pid) return std::unexpected(pid.error());
    std::optional<std::string> failure;
    const bool up = wait_for(kWrapperStartLimit, [&] {
        if (const auto record = read_pid_file(self_id_); record && record->pid == *pid) return true;
        if (platform::process::has_ended(*pid)) {
            failure = "it ended before it held the agent's wrapper lock";
            return true;
        }
        return false;
    });
    if (up && !failure) return *pid;
    platform::spawn::kill_pid(*pid);
    (void)wait_for(kForcedToEnd, [&] { return platform::process::has_ended(*pid); });
    return std::unexpected(failure.value_or("it did not hold the agent's wrapper lock in time"));
}

std::optional<WrapperClaim> WrapperClaim::take(std::string_view self_id) {
    auto lock = platform::file_lock::FileLock::try_beside(pid_file(self_id));
    if (!lock || !lock->has_value()) return std::nullopt;
    // Replaced whole: a reader sees the old pid or the new one, never a part. The start token
    // first, so that a reader of the new pid finds it.
    const auto pid = platform::this_process::pid();
    const auto token = platform::process_identity::own_start_token();
    if (token != 0)
        (void)platform::file_io::atomic_write_string(start_file(self_id),
                                                     fmt::format("{} {}\n", pid, token));
    if (!platform::file_io::atomic_write_string(pid_file(self_id), std::to_string(pid)))
        return std::nullopt;
    return WrapperClaim(std::string(self_id), std::move(**lock));
}

void WrapperClaim::release_at_end() {
    if (!lock_) return;
    if (const auto record = read_pid_file(self_id_);
        record && record->pid == platform::this_process::pid())
        remove_pid_file(self_id_);
    lock_.reset();
}

}  // namespace live::agent_lock
