// What waiting costs, as whole-process figures from /proc (Linux), side by side in one run:
//  1. one idle streaming poll over a minute against a `sleep` over the same minute: bytes
//     written (goal 0, and the run fails on any), CPU (goal under 5 ms a minute) and wake-ups
//     a second, while the poll watches the process its record names as its session's;
//  2. a thousand idle streaming polls on one machine: their CPU together (goal under 10 % of
//     one core), and `zib list`, a live `zib send` to one of them, `zib hook-check` with
//     nothing pending and `zib live list`, each against the same command with one perch
//     (goal: at most 2x for send and hook-check, at most linear for list);
//  3. a row kept in the spool of an idle stream, to its EVENT line (goal: no worse than
//     before; give an earlier build as ZIB_BENCH_BASELINE to see both).
// ZIB_BENCH_IDLE_SECONDS (default 60) and ZIB_BENCH_POLLS (default 1000) shorten a run; one
// longer than 30 s takes in a poll's look at everything.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "state/perch.hpp"
#include "state/perch_record.hpp"
#include "state/registry.hpp"
#include "state/spool.hpp"
#include "support/test_support.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kSession = "6b1f0e2d-3c4a-4b5e-8f60-718293a4b5c6";

using bench::check;
using bench::env_number;
using bench::median;
using bench::ms_since;

// What a process has used so far: nanoseconds on a CPU, wake-ups, bytes written.
struct Usage {
    long long cpu_ns = 0;
    long long wakeups = 0;
    long long write_bytes = 0;
    long long wchar = 0;
    Usage operator-(const Usage& o) const {
        return {cpu_ns - o.cpu_ns, wakeups - o.wakeups, write_bytes - o.write_bytes,
                wchar - o.wchar};
    }
};

Usage usage(pid_t pid) {
    Usage u;
    std::ifstream sched("/proc/" + std::to_string(pid) + "/schedstat");
    sched >> u.cpu_ns;
    const auto status = testsupport::proc_figures(pid, "status");
    u.wakeups =
        status.count("voluntary_ctxt_switches:") ? status.at("voluntary_ctxt_switches:") : 0;
    const auto io = testsupport::proc_figures(pid, "io");
    u.write_bytes = io.count("write_bytes:") ? io.at("write_bytes:") : 0;
    u.wchar = io.count("wchar:") ? io.at("wchar:") : 0;
    return u;
}

// A child with its standard streams on /dev/null.
pid_t spawn_quiet(const std::vector<std::string>& argv) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    check(rc == 0, "spawn " + argv[0]);
    return pid;
}

void end_all(const std::vector<pid_t>& pids) {
    for (pid_t p : pids) ::kill(p, SIGTERM);
    for (pid_t p : pids) ::waitpid(p, nullptr, 0);
}

// How a poll learns of changes: "inotify", "signal" (the directory notification, once the
// user's inotify instances are spent: its SIGIO handler is installed) or "none" (it looks
// every --timeout).
std::string notification(pid_t pid) {
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code link_ec;
        if (fs::read_symlink(fd.path(), link_ec).string() == "anon_inode:inotify") return "inotify";
    }
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (!line.starts_with("SigCgt:")) continue;
        const auto caught = std::stoull(line.substr(7), nullptr, 16);
        return (caught >> (SIGIO - 1)) & 1 ? "signal" : "none";
    }
    return "none";
}

// Whether the poll `pid` of perch `id` waits on the end of the process its record names as its
// session's: its record names that process exactly, and the poll holds a pidfd.
bool watches_its_session(pid_t pid, const fs::path& zibery, const std::string& id) {
    const auto record = state::perch_record::read_info(zibery / id / "info.json");
    if (!record || !state::perch::session_process(*record)) return false;
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code link_ec;
        if (fs::read_symlink(fd.path(), link_ec).string() == "anon_inode:[pidfd]") return true;
    }
    return false;
}

// Median wall time of `args` run `runs` times with `zib`.
double median_run_ms(const std::string& zib, const std::vector<std::string>& args, int runs,
                     const testsupport::RunOptions& options = {}) {
    std::vector<double> t;
    std::vector<std::string> argv{zib};
    argv.insert(argv.end(), args.begin(), args.end());
    for (int i = 0; i < runs; ++i) {
        const auto t0 = Clock::now();
        const auto r = testsupport::run(argv, options);
        t.push_back(ms_since(t0));
        check(r.exit_code == 0, args[0] + " exited " + std::to_string(r.exit_code) + ": " + r.err);
    }
    return median(t);
}

// Waits until `n` perches have registered a listener.
void await_listening(const fs::path& zibery, std::size_t n) {
    const auto until = Clock::now() + 300s;
    while (Clock::now() < until) {
        const auto rows = state::registry::list_rows(zibery);
        if (rows && rows->size() >= n) return;
        std::this_thread::sleep_for(100ms);
    }
    check(false, "the polls did not all listen in time");
}

// A fresh state home with `n` idle streaming polls p0..p<n-1>, p0 bound to kSession.
struct Crowd {
    testsupport::TempDir dir;
    std::vector<pid_t> polls;
    Crowd(const std::string& zib, std::size_t n) {
        ::setenv("KVR_HOME", dir.path().c_str(), 1);
        for (std::size_t i = 0; i < n; ++i) {
            std::vector<std::string> argv{zib, "poll", "p" + std::to_string(i)};
            if (i == 0) argv.insert(argv.end(), {"--session-id", kSession});
            polls.push_back(spawn_quiet(argv));
            // Start-up is not what is measured: no storm of a thousand at once.
            if (i % 50 == 49) await_listening(zibery(), i + 1);
        }
        await_listening(zibery(), n);
    }
    ~Crowd() { end_all(polls); }
    fs::path zibery() const { return dir.path() / "zibery"; }
};

struct CommandFigures {
    double list = 0, send = 0, hook = 0, live_list = 0;
};

CommandFigures command_figures(const std::string& zib, int runs) {
    const std::string payload = std::string(R"({"session_id":")") + kSession +
                                R"(","transcript_path":"/tmp/t.jsonl","cwd":"/tmp",)"
                                R"("hook_event_name":"PreToolUse","tool_name":"Bash",)"
                                R"("tool_input":{"command":"ls"}})";
    CommandFigures f;
    f.list = median_run_ms(zib, {"list"}, runs);
    f.send = median_run_ms(zib, {"send", "p0", "bench"}, runs, {.stdin_text = "ping"});
    f.hook = median_run_ms(zib, {"hook-check"}, runs, {.stdin_text = payload});
    f.live_list = median_run_ms(zib, {"live", "list"}, runs);
    return f;
}

// Median time from keeping a row in the spool of an idle stream to its EVENT line.
double spooled_latency_ms(const std::string& zib, int runs) {
    testsupport::TempHome home;
    testsupport::BackgroundProcess poll({zib, "poll", "lat"});
    const auto zibery = home.zibery();
    const auto until = Clock::now() + 30s;
    while (state::registry::lookup_pid("lat", zibery) != static_cast<std::uint32_t>(poll.pid()))
        check(Clock::now() < until, "the stream did not listen");
    std::minstd_rand jitter(7);
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        // Idle for a while, at a different point of any round each time.
        std::this_thread::sleep_for(std::chrono::milliseconds(300 + jitter() % 700));
        const auto t0 = Clock::now();
        check(state::spool::spool_message("lat", "bench", "row " + std::to_string(i), zibery)
                  .has_value(),
              "spool");
        check(poll.read_line(60000).has_value(), "EVENT line");
        t.push_back(ms_since(t0));
    }
    poll.signal(SIGTERM);
    poll.wait(10000);
    return median(t);
}

}  // namespace

int main() {
    const std::string zib = testsupport::zib_binary().string();
    const char* baseline = std::getenv("ZIB_BENCH_BASELINE");
    const auto seconds = env_number("ZIB_BENCH_IDLE_SECONDS", 60);
    const auto n = static_cast<std::size_t>(env_number("ZIB_BENCH_POLLS", 1000));
    // A thousand polls and their sockets, spools and pipes.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);

    // 1. One idle stream against a sleep, over the same window.
    {
        Crowd one(zib, 1);
        const pid_t sleeper = spawn_quiet({"/bin/sleep", std::to_string(seconds + 30)});
        std::this_thread::sleep_for(2s);  // both past their start-up
        const Usage poll0 = usage(one.polls[0]), sleep0 = usage(sleeper);
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const Usage poll = usage(one.polls[0]) - poll0, sleep = usage(sleeper) - sleep0;
        end_all({sleeper});
        const double per_min = 60.0 / static_cast<double>(seconds);
        const bool watching = watches_its_session(one.polls[0], one.zibery(), "p0");
        std::printf(
            "1. one idle streaming poll over %lds (notified: %s; watching its session's "
            "process: %s)\n",
            seconds, notification(one.polls[0]).c_str(), watching ? "yes" : "no");
        std::printf("   %-34s %12s %12s %8s\n", "", "poll", "sleep", "goal");
        std::printf("   %-34s %12lld %12lld %8s\n", "bytes written (write_bytes)", poll.write_bytes,
                    sleep.write_bytes, "0");
        std::printf("   %-34s %12lld %12lld %8s\n", "bytes passed to write (wchar)", poll.wchar,
                    sleep.wchar, "0");
        std::printf("   %-34s %10.3fms %10.3fms %8s\n", "CPU per minute",
                    poll.cpu_ns * per_min / 1e6, sleep.cpu_ns * per_min / 1e6, "<5ms");
        std::printf("   %-34s %12.3f %12.3f\n", "wake-ups per second",
                    static_cast<double>(poll.wakeups) / static_cast<double>(seconds),
                    static_cast<double>(sleep.wakeups) / static_cast<double>(seconds));
        std::fflush(stdout);
        check(poll.write_bytes == 0 && poll.wchar == 0, "an idle poll wrote");
    }

    // 2. A crowd of idle streams, and the commands that walk them, against one perch.
    {
        constexpr int kRuns = 20;
        const auto t0 = Clock::now();
        Crowd crowd(zib, n);
        const double start_s = ms_since(t0) / 1000;
        std::map<std::string, std::size_t> kinds;
        for (pid_t p : crowd.polls) ++kinds[notification(p)];
        std::this_thread::sleep_for(5s);  // past their start-up
        std::vector<Usage> before;
        for (pid_t p : crowd.polls) before.push_back(usage(p));
        const auto w0 = Clock::now();
        std::this_thread::sleep_for(20s);
        const double window_s = ms_since(w0) / 1000;
        long long cpu_ns = 0, wakeups = 0, written = 0;
        for (std::size_t i = 0; i < crowd.polls.size(); ++i) {
            const Usage u = usage(crowd.polls[i]) - before[i];
            cpu_ns += u.cpu_ns;
            wakeups += u.wakeups;
            written += u.write_bytes + u.wchar;
        }
        const CommandFigures many = command_figures(zib, kRuns);
        const double core_pct = cpu_ns / (window_s * 1e9) * 100;
        std::printf(
            "2. %zu idle streaming polls (started in %.1fs; notified by inotify %zu, by "
            "the directory notification %zu, none: looking every 500 ms %zu)\n",
            n, start_s, kinds["inotify"], kinds["signal"], kinds["none"]);
        std::printf(
            "   together: %.2f %% of one core (goal <10 %%), %.1f wake-ups/s, %lld bytes "
            "written in %.0fs (goal 0)\n",
            core_pct, static_cast<double>(wakeups) / window_s, written, window_s);
        std::fflush(stdout);
        check(written == 0, "idle polls wrote");
        CommandFigures one;
        {
            Crowd single(zib, 1);
            one = command_figures(zib, kRuns);
        }
        std::printf("   %-34s %10s %10s %8s %10s\n", "command", "n perches", "1 perch", "ratio",
                    "goal");
        const auto row = [&](const char* what, double a, double b, const std::string& goal) {
            std::printf("   %-34s %8.2fms %8.2fms %8.2f %10s\n", what, a, b, a / b, goal.c_str());
        };
        row("zib list", many.list, one.list, "linear");
        row("zib send (live)", many.send, one.send, "<=2");
        row("zib hook-check, nothing pending", many.hook, one.hook, "<=2");
        row("zib live list", many.live_list, one.live_list, "linear");
    }

    // 3. A row kept in the spool of an idle stream, to its EVENT line.
    {
        constexpr int kRuns = 20;
        const double now_ms = spooled_latency_ms(zib, kRuns);
        std::printf("3. spooled row -> EVENT line on an idle stream, median of %d\n", kRuns);
        if (baseline) {
            const double before_ms = spooled_latency_ms(baseline, kRuns);
            std::printf("   this build %.2fms, %s %.2fms (goal: no worse)\n", now_ms, baseline,
                        before_ms);
        } else {
            std::printf("   this build %.2fms (ZIB_BENCH_BASELINE=<older zib> to compare)\n",
                        now_ms);
        }
    }
    return 0;
}
