// POSIX children that inherit nothing but their standard streams.
#include "platform/spawn_posix.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <thread>

#include "platform/env.hpp"
#include "platform/spawn.hpp"
#include "platform/spawn_capture.hpp"

namespace platform::spawn_posix {

namespace {

// What a child reports through the CLOEXEC report pipe: a failed step and its errno, or (from
// the intermediate process of a detached start) the grandchild's pid. One write of 8 bytes is
// atomic on a pipe, so reports of two processes never mix.
enum Stage : std::int32_t { kDup = 1, kChdir, kExec, kFork, kPid };
struct Report {
    std::int32_t stage = 0;
    std::int32_t value = 0;
};

void report(int fd, Stage stage, int value) {
    const Report r{stage, value};
    while (::write(fd, &r, sizeof r) < 0 && errno == EINTR) {
    }
}

std::string report_text(const Report& r) {
    const char* step = r.stage == kDup     ? "dup2"
                       : r.stage == kChdir ? "chdir"
                       : r.stage == kFork  ? "fork"
                                           : "exec";
    return std::string(step) + " failed: " + std::generic_category().message(r.value);
}

// Reads one report; false on end of file (the writers closed: exec succeeded or they exited).
bool read_report(int fd, Report& r) {
    std::size_t got = 0;
    auto* bytes = reinterpret_cast<char*>(&r);
    while (got < sizeof r) {
        const ssize_t n = ::read(fd, bytes + got, sizeof r - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// Pointer arrays for execve, built in the parent: the child must not allocate.
struct ExecArgs {
    const char* path;
    std::vector<char*> argv;
    std::vector<char*> env;  // empty: the caller's environment
    int max_fd;              // bound of the descriptor sweep when close_range is missing
};

ExecArgs exec_args(const Prepared& child) {
    ExecArgs a{child.path.c_str(), {}, {}, 0};
    for (const auto& s : child.argv) a.argv.push_back(const_cast<char*>(s.c_str()));
    a.argv.push_back(nullptr);
    if (!child.inherit_env) {
        for (const auto& s : child.env) a.env.push_back(const_cast<char*>(s.c_str()));
        a.env.push_back(nullptr);
    }
    const long open_max = ::sysconf(_SC_OPEN_MAX);
    a.max_fd = open_max > 0 && open_max < (1L << 20) ? static_cast<int>(open_max) : (1 << 20);
    return a;
}

// The child between fork and exec: async-signal-safe calls only. Never returns.
[[noreturn]] void exec_child(const ExecArgs& a, Stdio stdio, bool new_session, const char* cwd,
                             int report_fd, pid_t tied_parent, int tie_signal) {
    if (tied_parent > 0) {
        ::prctl(PR_SET_PDEATHSIG, tie_signal);
        // The parent may have ended before the tie was made.
        if (::getppid() != tied_parent) ::_exit(127);
    }
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // An ignored signal stays ignored across exec; the caller ignores SIGPIPE for itself only.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGPIPE, &dfl, nullptr);

    if (new_session) ::setsid();

    // Lift the sources above 2 first, so that dup2 onto 0..2 never meets its own target
    // (dup2 of a descriptor onto itself would keep its close-on-exec flag).
    int fds[3] = {stdio.in, stdio.out, stdio.err};
    for (int& fd : fds) {
        if (fd < 0) continue;
        fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        if (fd < 0) {
            report(report_fd, kDup, errno);
            ::_exit(127);
        }
    }
    for (int target = 0; target < 3; ++target) {
        if (fds[target] >= 0 && ::dup2(fds[target], target) < 0) {
            report(report_fd, kDup, errno);
            ::_exit(127);
        }
    }
    if (cwd != nullptr && ::chdir(cwd) != 0) {
        report(report_fd, kChdir, errno);
        ::_exit(127);
    }
    // Everything above 2 closes at exec, the report pipe included; marking instead of closing
    // keeps the report pipe usable until then.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        for (int fd = 3; fd < a.max_fd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    ::execve(a.path, a.argv.data(), a.env.empty() ? environ : a.env.data());
    report(report_fd, kExec, errno);
    ::_exit(127);
}

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

bool is_executable_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

// The first executable regular file named `program` in PATH's folders (an empty entry is the
// current folder, as for execvp); PATH unset searches /bin and /usr/bin.
std::optional<std::string> search_path(std::string_view program) {
    const std::string dirs =
        platform::env::get("PATH", platform::env::Empty::Set).value_or("/bin:/usr/bin");
    std::size_t begin = 0;
    for (;;) {
        const std::size_t end = dirs.find(':', begin);
        std::string dir = dirs.substr(begin, end == std::string::npos ? end : end - begin);
        if (dir.empty()) dir = ".";
        std::string candidate = dir + "/" + std::string(program);
        if (is_executable_file(candidate)) return candidate;
        if (end == std::string::npos) return std::nullopt;
        begin = end + 1;
    }
}

}  // namespace

std::expected<Prepared, std::string> Prepared::make(
    std::string_view program, const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>* env) {
    if (program.empty()) return std::unexpected(std::string("empty program name"));
    if (holds_nul(program)) return std::unexpected(std::string("program name holds a NUL byte"));
    for (const auto& arg : args)
        if (holds_nul(arg)) return std::unexpected(std::string("argument holds a NUL byte"));
    Prepared p;
    if (env != nullptr && !env->empty()) {
        p.inherit_env = false;
        for (const auto& [name, value] : *env) {
            // "A=B" as a name would silently become the variable A; a NUL would cut the entry.
            if (name.empty() || name.find('=') != std::string::npos || holds_nul(name))
                return std::unexpected("invalid environment variable name '" + name + "'");
            if (holds_nul(value))
                return std::unexpected("environment value of " + name + " holds a NUL byte");
            p.env.push_back(name + "=" + value);
        }
    }
    if (program.find('/') != std::string_view::npos) {
        p.path = std::string(program);
    } else {
        auto found = search_path(program);
        if (!found) return std::unexpected("program not found on PATH: " + std::string(program));
        p.path = std::move(*found);
    }
    p.argv.emplace_back(program);
    p.argv.insert(p.argv.end(), args.begin(), args.end());
    return p;
}

std::expected<pid_t, std::string> start(const Prepared& child, const StartOptions& options) {
    const ExecArgs a = exec_args(child);
    const std::string cwd = options.cwd ? options.cwd->string() : std::string();
    const pid_t tied_parent = options.tie_to_parent ? ::getpid() : 0;
    int rep[2];
    if (::pipe2(rep, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe failed"));
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(rep[0]);
        ::close(rep[1]);
        return std::unexpected(std::string("fork failed"));
    }
    if (pid == 0)
        exec_child(a, options.stdio, options.new_session, options.cwd ? cwd.c_str() : nullptr,
                   rep[1], tied_parent, options.tie_signal);
    ::close(rep[1]);
    Report r;
    const bool failed = read_report(rep[0], r);
    ::close(rep[0]);
    if (failed) {
        (void)wait_for(pid);
        return std::unexpected(report_text(r));
    }
    return pid;
}

std::expected<int, std::string> wait_for(pid_t pid) {
    int status = 0;
    for (;;) {
        if (::waitpid(pid, &status, 0) == pid) return status;
        if (errno != EINTR) return std::unexpected(std::string("waitpid failed"));
    }
}

}  // namespace platform::spawn_posix

namespace platform::spawn {

namespace {

using platform::spawn_posix::Prepared;

// Reads `fd` to its end into `out`.
void drain(int fd, CapturedStream& out) {
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        out.append({buf, static_cast<std::size_t>(n)});
    }
}

class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
};

std::expected<SpawnOutput, std::string> capture(
    const Prepared& child, bool new_session, const std::filesystem::path* cwd, bool tie,
    std::size_t limit, const std::function<void(std::uint32_t)>& on_started = {}) {
    Fd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (null_in.get() < 0) return std::unexpected(std::string("open /dev/null failed"));
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe (stdout) failed"));
    Fd out_r(p[0]), out_w(p[1]);
    if (::pipe2(p, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe (stderr) failed"));
    Fd err_r(p[0]), err_w(p[1]);

    // The reader starts before the child, so a thread that cannot start leaves no child behind.
    CapturedStream out(limit), err(limit);
    std::thread reader;
    try {
        reader = std::thread([fd = out_r.get(), &out] { drain(fd, out); });
    } catch (const std::system_error&) {
        return std::unexpected(std::string("reader thread failed to start"));
    }
    const auto pid =
        platform::spawn_posix::start(child, {.stdio = {null_in.get(), out_w.get(), err_w.get()},
                                             .new_session = new_session,
                                             .cwd = cwd,
                                             .tie_to_parent = tie});
    if (pid && on_started) on_started(static_cast<std::uint32_t>(*pid));
    // Only the child holds the write ends now: each read end ends when the child is done with
    // it (or at once, when no child runs).
    out_w.reset();
    err_w.reset();
    null_in.reset();
    drain(err_r.get(), err);
    reader.join();
    if (!pid) return std::unexpected(pid.error());

    const auto status = platform::spawn_posix::wait_for(*pid);
    // -1: killed by a signal, or the status is gone.
    return captured_output(out, err, status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1);
}

}  // namespace

void terminate_pid(std::uint32_t pid) {
    // kill(0, ...) and kill(-n, ...) reach whole process groups.
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return;
    if (static_cast<pid_t>(pid) == ::getpid()) return;
    ::kill(static_cast<pid_t>(pid), SIGTERM);
}

void kill_pid(std::uint32_t pid) {
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return;
    if (static_cast<pid_t>(pid) == ::getpid()) return;
    ::kill(static_cast<pid_t>(pid), SIGKILL);
}

Command no_window(Command command) {
    command.hide_window = true;
    return command;
}

std::expected<SpawnOutput, std::string> run_capture(const Command& command) {
    auto child = Prepared::make(command.program, command.args, nullptr);
    if (!child) return std::unexpected(child.error());
    return capture(*child, false, command.cwd ? &*command.cwd : nullptr, false,
                   command.output_limit);
}

std::expected<SpawnOutput, std::string> spawn_capture_no_inherit(
    std::string_view program, const std::vector<std::string>& args, const EnvPairs& env,
    const std::function<void(std::uint32_t)>& on_started) {
    auto child = Prepared::make(program, args, &env);
    if (!child) return std::unexpected(child.error());
    return capture(*child, true, nullptr, true, kCaptureLimit, on_started);
}

std::optional<std::filesystem::path> find_program(std::string_view program) {
    if (program.empty() || spawn_posix::holds_nul(program)) return std::nullopt;
    if (program.find('/') == std::string_view::npos) return spawn_posix::search_path(program);
    if (!spawn_posix::is_executable_file(std::string(program))) return std::nullopt;
    return std::filesystem::path(program);
}

// A new session leaves the caller's lot behind.
bool children_can_leave_job() { return true; }

std::expected<std::uint32_t, std::string> spawn_detached_no_inherit(
    std::string_view program, const std::vector<std::string>& args, const EnvPairs& env) {
    auto child = Prepared::make(program, args, &env);
    if (!child) return std::unexpected(child.error());
    const auto a = platform::spawn_posix::exec_args(*child);

    Fd null_io(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (null_io.get() < 0) return std::unexpected(std::string("open /dev/null failed"));
    int rep[2];
    if (::pipe2(rep, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe failed"));
    Fd rep_r(rep[0]), rep_w(rep[1]);

    const pid_t middle = ::fork();
    if (middle < 0) return std::unexpected(std::string("fork failed"));
    if (middle == 0) {
        // The intermediate process: a new session, then the real child, then gone at once, so
        // the child belongs to init (or the nearest subreaper) and never waits as our zombie.
        ::setsid();
        const pid_t grandchild = ::fork();
        if (grandchild < 0) {
            platform::spawn_posix::report(rep_w.get(), platform::spawn_posix::kFork, errno);
            ::_exit(1);
        }
        if (grandchild > 0) {
            platform::spawn_posix::report(rep_w.get(), platform::spawn_posix::kPid, grandchild);
            ::_exit(0);
        }
        const int n = null_io.get();
        platform::spawn_posix::exec_child(a, {n, n, n}, false, nullptr, rep_w.get(), 0, 0);
    }
    rep_w.reset();
    null_io.reset();
    (void)platform::spawn_posix::wait_for(middle);

    // Reports until both writers are gone: the middle process exited, the grandchild exec'd.
    std::optional<std::uint32_t> pid;
    std::optional<std::string> error;
    platform::spawn_posix::Report r;
    while (platform::spawn_posix::read_report(rep_r.get(), r)) {
        if (r.stage == platform::spawn_posix::kPid)
            pid = static_cast<std::uint32_t>(r.value);
        else if (!error)
            error = platform::spawn_posix::report_text(r);
    }
    if (error) return std::unexpected(*error);
    if (!pid) return std::unexpected(std::string("fork failed"));
    return *pid;
}

namespace {

// Blocks SIGPIPE for this thread while a child's input is written, so a child that closes its
// input early gives EPIPE rather than ending a caller that does not ignore the signal; a
// SIGPIPE raised meanwhile is taken back before the old mask returns.
class SigpipeBlock {
  public:
    SigpipeBlock() {
        sigset_t pipe_set;
        ::sigemptyset(&pipe_set);
        ::sigaddset(&pipe_set, SIGPIPE);
        sigset_t pending;
        ::sigpending(&pending);
        was_pending_ = ::sigismember(&pending, SIGPIPE) == 1;
        ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_);
    }
    ~SigpipeBlock() {
        if (!was_pending_) {
            sigset_t pending;
            ::sigpending(&pending);
            if (::sigismember(&pending, SIGPIPE) == 1) {
                sigset_t pipe_set;
                ::sigemptyset(&pipe_set);
                ::sigaddset(&pipe_set, SIGPIPE);
                const timespec zero{0, 0};
                while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
                }
            }
        }
        ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

  private:
    sigset_t old_{};
    bool was_pending_ = false;
};

// How long a child killed at its time limit may take to be seen ending.
constexpr auto kDrainAfterKill = std::chrono::seconds(2);

}  // namespace

std::expected<LimitedOutput, std::string> spawn_capture_limited(
    std::string_view program, const std::vector<std::string>& args, const EnvPairs& env,
    const LimitedRun& run) {
    using Clock = std::chrono::steady_clock;
    auto child = Prepared::make(program, args, &env);
    if (!child) return std::unexpected(child.error());
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe (stdin) failed"));
    Fd in_r(p[0]), in_w(p[1]);
    if (::pipe2(p, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe (stdout) failed"));
    Fd out_r(p[0]), out_w(p[1]);
    if (::pipe2(p, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe (stderr) failed"));
    Fd err_r(p[0]), err_w(p[1]);

    SigpipeBlock no_sigpipe;
    const auto started = Clock::now();
    // A new session makes the child the leader of its own process group: the whole tree it
    // starts can be ended at once.
    const auto pid =
        platform::spawn_posix::start(*child, {.stdio = {in_r.get(), out_w.get(), err_w.get()},
                                              .new_session = true,
                                              .cwd = nullptr,
                                              .tie_to_parent = true});
    in_r.reset();
    out_w.reset();
    err_w.reset();
    if (!pid) return std::unexpected(pid.error());
    // Wakes the wait below when the child ends; without it the wait looks again every 100 ms.
    Fd ended(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));

    for (int fd : {in_w.get(), out_r.get(), err_r.get()})
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    if (run.std_in.empty()) in_w.reset();

    CapturedStream out(run.output_limit), err(run.output_limit);
    bool timed_out = false, stopped = false;
    std::size_t written = 0;
    bool out_open = true, err_open = true;
    auto deadline = started + run.time_limit;
    bool killed = false;
    bool stop_now = false;
    char buf[65536];
    // One read; true when it got bytes. The end of the stream or an error closes it.
    auto read_some = [&](Fd& fd, bool& open, CapturedStream& into) {
        if (!open) return false;
        const ssize_t got = ::read(fd.get(), buf, sizeof buf);
        if (got > 0) {
            into.append({buf, static_cast<std::size_t>(got)});
            return true;
        }
        if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
            open = false;
            fd.reset();
        }
        return false;
    };
    for (;;) {
        // The run ends when the child ends, whoever still holds its outputs. Its group goes
        // with it while the child, not yet reaped, keeps the group's id from being reused;
        // what the child wrote is all in the pipes by now.
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(*pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == *pid) {
            ::kill(-*pid, SIGKILL);
            while (read_some(out_r, out_open, out)) {
            }
            while (read_some(err_r, err_open, err)) {
            }
            break;
        }
        const auto now = Clock::now();
        if (now >= deadline || stop_now) {
            // Ended but never seen to end: the wait below takes what is left.
            if (killed) break;
            ::kill(-*pid, SIGKILL);
            killed = true;
            (stop_now ? stopped : timed_out) = true;
            stop_now = false;
            in_w.reset();
            deadline = now + kDrainAfterKill;
            continue;
        }
        pollfd fds[5];
        nfds_t n = 0;
        const int out_at = out_open ? static_cast<int>(n) : -1;
        if (out_open) fds[n++] = {out_r.get(), POLLIN, 0};
        const int err_at = err_open ? static_cast<int>(n) : -1;
        if (err_open) fds[n++] = {err_r.get(), POLLIN, 0};
        const int in_at = in_w.get() >= 0 ? static_cast<int>(n) : -1;
        if (in_w.get() >= 0) fds[n++] = {in_w.get(), POLLOUT, 0};
        if (ended.get() >= 0) fds[n++] = {ended.get(), POLLIN, 0};
        const int stop_at = run.stop && !killed ? static_cast<int>(n) : -1;
        if (stop_at >= 0) fds[n++] = {static_cast<int>(run.stop->native), POLLIN, 0};
        const auto cap = std::chrono::milliseconds(ended.get() >= 0 ? 60000 : 100);
        const auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(
                                 std::min<Clock::duration>(deadline - now, cap))
                                 .count();
        if (::poll(fds, n, static_cast<int>(wait_ms)) < 0 && errno != EINTR) break;
        if (stop_at >= 0 && fds[stop_at].revents != 0) stop_now = true;
        if (out_at >= 0 && fds[out_at].revents != 0) read_some(out_r, out_open, out);
        if (err_at >= 0 && fds[err_at].revents != 0) read_some(err_r, err_open, err);
        if (in_at >= 0 && fds[in_at].revents != 0) {
            const ssize_t put =
                ::write(in_w.get(), run.std_in.data() + written, run.std_in.size() - written);
            if (put > 0) written += static_cast<std::size_t>(put);
            // A child that stops reading its input early is its own business.
            if ((put < 0 && errno != EINTR && errno != EAGAIN) || written == run.std_in.size())
                in_w.reset();
        }
    }
    in_w.reset();
    out_r.reset();
    err_r.reset();
    const auto status = platform::spawn_posix::wait_for(*pid);
    return limited_output(out, err, status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1,
                          timed_out, stopped);
}

}  // namespace platform::spawn
