// Children and the environment on POSIX: fork/exec with pipes, setenv.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "platform/proc_stat.hpp"
#include "support/test_platform.hpp"
#include "support/test_support.hpp"

namespace testsupport {

namespace os {

std::optional<std::string> get_env(const std::string& name) {
    // A variable set to an empty value gives an empty string, not nothing.
    if (const char* v = std::getenv(name.c_str())) return std::string(v);
    return std::nullopt;
}

void set_env(const std::string& name, const std::optional<std::string>& value) {
    // The third argument 1 replaces a value that is already there.
    if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name.c_str());
}

void reload_tz() { ::tzset(); }

std::vector<std::string> parent_probe() { return {PARENT_PROBE_BINARY}; }

}  // namespace os

fs::path built_program(std::string_view linux_path) { return fs::path(linux_path); }

std::string program_file(const std::string& name) { return name; }

fs::path install_program_as(const fs::path& program, const fs::path& dir, const std::string& name) {
    std::error_code ec;
    // create_symlink fails when the name exists, so any old entry is removed first. A failure to
    // create the link throws.
    fs::remove(dir / name, ec);
    fs::create_symlink(program, dir / name);
    return dir / name;
}

std::string path_with_first(const fs::path& dir) {
    const auto old = os::get_env("PATH");
    // When PATH is not set, a minimal default follows `dir`.
    return dir.string() + ":" + old.value_or("/usr/bin:/bin");
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> file_identity(const fs::path& path) {
    struct stat st {};
    // stat follows symbolic links, so this is the identity of the file a link names.
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return std::pair<std::uint64_t, std::uint64_t>(st.st_dev, st.st_ino);
}

std::optional<std::chrono::milliseconds> cpu_time(std::uint32_t pid) {
    // A process that no longer exists gives an empty text, on which the field reads fail and
    // nothing is returned.
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // utime and stime
    const auto user = platform::proc_stat::number_field(stat, 14);
    const auto system = platform::proc_stat::number_field(stat, 15);
    if (!user || !system) return std::nullopt;
    // Converts clock ticks to milliseconds, multiplying before dividing to keep fractions of a
    // second. For example, 250 ticks at 100 per second give 2500 ms.
    return std::chrono::milliseconds((*user + *system) * 1000 / ::sysconf(_SC_CLK_TCK));
}

bool runs_program(std::uint32_t pid, const fs::path& program) {
    std::error_code ec;
    const auto exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    // `equivalent` compares the files themselves, so two spellings of the same file match. Each
    // call's error has to be checked separately.
    return !ec && fs::equivalent(exe, program, ec) && !ec;
}

bool not_our_child(std::uint32_t pid) {
    // errno is cleared so that ECHILD comes from this call. For a child of ours, waitpid returns 0
    // or its pid, never -1 with ECHILD.
    errno = 0;
    return ::waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG) == -1 && errno == ECHILD;
}

std::map<std::string, long long> proc_figures(std::uint32_t pid, const char* file) {
    std::map<std::string, long long> out;
    std::istringstream lines(read_file("/proc/" + std::to_string(pid) + "/" + file));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream in(line);
        std::string name;
        long long value = 0;
        // `>>` splits at whitespace, so "VmRSS:   1234 kB" gives "VmRSS:" mapped to 1234. A line
        // whose second word is not a number is left out.
        if (in >> name >> value) out[name] = value;
    }
    return out;
}

std::string captured_stderr(const std::function<void()>& write) {
    TempDir dir;
    const auto path = dir.path() / "stderr";
    // Flushing before the switch sends text already buffered to the real stderr. Flushing after
    // `write` makes sure its text reaches the file.
    std::fflush(stderr);
    // A copy of the real descriptor 2, used to put it back afterwards.
    const int saved = ::dup(2);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
    write();
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    // Read after descriptor 2 is restored. The TempDir removes the file when this returns.
    return read_file(path);
}

bool process_gone(std::uint32_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // An empty read means there is no /proc entry. State 'Z' is a zombie that nobody has reaped
    // yet.
    return stat.empty() || platform::proc_stat::state(stat) == 'Z';
}

namespace {

// The argument and environment vectors of a child: the inherited environment with the
// options' changes applied.
struct ExecVectors {
    ExecVectors(const std::vector<std::string>& argv, const RunOptions& options) : args(argv) {
        // Copies the inherited environment, leaving out every name the options set or remove. The
        // options' values are added after it.
        for (char** e = environ; *e; ++e) {
            std::string entry = *e;
            // The name is everything before the first '='.
            const std::string name = entry.substr(0, entry.find('='));
            bool overridden = false;
            for (const auto& [k, v] : options.env) overridden = overridden || k == name;
            if (!overridden) env_text.push_back(entry);
        }
        for (const auto& [k, v] : options.env)
            if (v) env_text.push_back(k + "=" + *v);
        // The pointers refer into this object's own strings, so they are taken only once the
        // strings stop growing, and are used only while this object lives.
        for (auto& s : env_text) envp.push_back(s.data());
        envp.push_back(nullptr);
        for (auto& s : args) argp.push_back(s.data());
        argp.push_back(nullptr);
    }
    std::vector<std::string> env_text;
    std::vector<std::string> args;
    std::vector<char*> envp;
    std::vector<char*> argp;
};

// For its life, a write to a child's standard input that the child already closed fails with
// EPIPE in this thread instead of ending the whole test process by SIGPIPE: the signal is
// blocked here, and one such a write raised is taken away before it is unblocked.
class PipeWritesFailQuietly {
  public:
    PipeWritesFailQuietly() {
        // Blocks SIGPIPE for this thread only and keeps the previous mask in `before_`.
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipe_, &before_);
    }
    ~PipeWritesFailQuietly() {
        // A SIGPIPE held back by a caller that blocked it already stays theirs.
        if (!sigismember(&before_, SIGPIPE)) {
            // With a zero timeout, sigtimedwait takes each pending SIGPIPE without waiting and
            // fails once none is left, which ends the loop.
            const timespec now{};
            while (::sigtimedwait(&pipe_, nullptr, &now) == SIGPIPE) {
            }
        }
        ::pthread_sigmask(SIG_SETMASK, &before_, nullptr);
    }
    PipeWritesFailQuietly(const PipeWritesFailQuietly&) = delete;
    PipeWritesFailQuietly& operator=(const PipeWritesFailQuietly&) = delete;

  private:
    sigset_t pipe_{};
    sigset_t before_{};
};

}  // namespace

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
    int in[2], out[2], err[2];
    // CLOEXEC keeps every other child from inheriting these ends. In the child, dup2 gives
    // descriptors 0 to 2 copies without the flag.
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
        throw std::runtime_error("pipe failed");

    // Built before the fork, so the child only redirects, changes folder and execs.
    ExecVectors exec(argv, options);
    char** envp = exec.envp.data();
    char** argp = exec.argp.data();

    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    // In the child, a failed chdir exits with 126 and a failed exec exits with 127, and the parent
    // sees these as ordinary exit codes.
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        if (options.cwd && ::chdir(options.cwd->c_str()) != 0) ::_exit(126);
        ::execve(argp[0], argp, envp);
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);

    RunResult result;
    const PipeWritesFailQuietly quiet_pipe;
    std::size_t written = 0;
    int in_fd = in[1];
    // Empty input is closed at once, so the child reads end of file. Otherwise the input is made
    // non-blocking, so a child that fills its output pipe while this side waits to write cannot
    // leave both sides stuck.
    if (options.stdin_text.empty()) {
        ::close(in_fd);
        in_fd = -1;
    } else {
        ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
    }
    int fds_open = 2;
    bool out_open = true, err_open = true;
    char buf[65536];
    // Runs until both outputs have reached their end and the input is finished or given up.
    while (fds_open > 0 || in_fd >= 0) {
        pollfd p[3];
        int n = 0;
        if (out_open) p[n++] = {out[0], POLLIN, 0};
        if (err_open) p[n++] = {err[0], POLLIN, 0};
        if (in_fd >= 0) p[n++] = {in_fd, POLLOUT, 0};
        if (::poll(p, n, -1) < 0) {
            // An interrupted poll is retried. Any other error leaves the loop, and output not yet
            // read is lost.
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < n; ++i) {
            if (p[i].revents == 0) continue;
            if (p[i].fd == in_fd) {
                const ssize_t w = ::write(in_fd, options.stdin_text.data() + written,
                                          options.stdin_text.size() - written);
                if (w > 0) written += static_cast<std::size_t>(w);
                // A write error other than EAGAIN or EINTR, such as EPIPE from a child that closed
                // its input, gives up the rest of the text.
                if (w < 0 && errno != EAGAIN && errno != EINTR) written = options.stdin_text.size();
                if (written >= options.stdin_text.size()) {
                    ::close(in_fd);
                    in_fd = -1;
                }
                continue;
            }
            // A hang-up without data is also reported in revents, and the read then returns 0.
            const ssize_t r = ::read(p[i].fd, buf, sizeof buf);
            if (r > 0) {
                (p[i].fd == out[0] ? result.out : result.err)
                    .append(buf, static_cast<std::size_t>(r));
            } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
                // End of file, or a read error that is not transient, closes that stream for the
                // loop.
                if (p[i].fd == out[0])
                    out_open = false;
                else
                    err_open = false;
                --fds_open;
            }
        }
    }
    ::close(out[0]);
    ::close(err[0]);
    int status = 0;
    // Retried while interrupted, so the child is always reaped.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Death by a signal gives -1. For example, SIGKILL gives -1, while exit(3) gives 3.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// A descriptor becomes -1 once its pipe reaches end of file. `status` is set once the child is
// reaped, and after that signal() and the destructor leave the pid alone.
struct BackgroundProcess::Impl {
    void pump(int timeout_ms);
    int out_fd = -1;
    int err_fd = -1;
    std::string out_buf;
    std::string err_buf;
    std::optional<int> status;
};

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv,
                                     const RunOptions& options)
    : impl_(std::make_unique<Impl>()) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe failed");
    ExecVectors exec(argv, options);
    char** envp = exec.envp.data();
    char** argp = exec.argp.data();
    // Standard input is the given text (small enough for a pipe buffer), else /dev/null.
    int in[2] = {-1, -1};
    // An input pipe is made only when there is text to send.
    if (!options.stdin_text.empty() && ::pipe2(in, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // Without text, standard input is /dev/null, so the child reads end of file at once.
        const int input = in[0] >= 0 ? in[0] : ::open("/dev/null", O_RDONLY);
        ::dup2(input, 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        if (options.cwd && ::chdir(options.cwd->c_str()) != 0) ::_exit(126);
        ::execve(argp[0], argp, envp);
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    if (in[0] >= 0) {
        ::close(in[0]);
        // The text is written whole, with blocking writes. A child that exits early makes the
        // write fail, which stops the loop instead of raising SIGPIPE.
        const PipeWritesFailQuietly quiet_pipe;
        std::size_t done = 0;
        while (done < options.stdin_text.size()) {
            const ssize_t w =
                ::write(in[1], options.stdin_text.data() + done, options.stdin_text.size() - done);
            if (w <= 0) break;
            done += static_cast<std::size_t>(w);
        }
        ::close(in[1]);
    }
    // Non-blocking, so that pump's read loop stops at EAGAIN instead of waiting.
    impl_->out_fd = out[0];
    impl_->err_fd = err[0];
    ::fcntl(impl_->out_fd, F_SETFL, O_NONBLOCK);
    ::fcntl(impl_->err_fd, F_SETFL, O_NONBLOCK);
}

BackgroundProcess::~BackgroundProcess() {
    // The pid cannot be reused before it is reaped, so this kill reaches only the child.
    if (!impl_->status && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int st = 0;
        ::waitpid(pid_, &st, 0);
    }
    if (impl_->out_fd >= 0) ::close(impl_->out_fd);
    if (impl_->err_fd >= 0) ::close(impl_->err_fd);
}

void BackgroundProcess::Impl::pump(int timeout_ms) {
    pollfd p[2];
    int n = 0;
    if (out_fd >= 0) p[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) p[n++] = {err_fd, POLLIN, 0};
    if (n == 0) return;
    // A time-out or an error returns without reading anything.
    if (::poll(p, n, timeout_ms) <= 0) return;
    char buf[65536];
    for (int i = 0; i < n; ++i) {
        if (p[i].revents == 0) continue;
        // A reference to the member, so that closing the descriptor sets the stored value to -1.
        int& fd = p[i].fd == out_fd ? out_fd : err_fd;
        std::string& dst = p[i].fd == out_fd ? out_buf : err_buf;
        // Reads until EAGAIN or an error (r < 0) or until end of file, which also closes the
        // descriptor.
        while (true) {
            const ssize_t r = ::read(fd, buf, sizeof buf);
            if (r > 0) {
                dst.append(buf, static_cast<std::size_t>(r));
                continue;
            }
            if (r == 0) {
                ::close(fd);
                fd = -1;
            }
            break;
        }
    }
}

std::optional<std::string> BackgroundProcess::read_line(int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
        // Lines already buffered are returned without polling.
        const auto nl = impl_->out_buf.find('\n');
        if (nl != std::string::npos) {
            std::string line = impl_->out_buf.substr(0, nl);
            impl_->out_buf.erase(0, nl + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        // Once the output has ended, a final piece without a LF stays in the buffer for
        // rest_of_output.
        if (left <= 0 || (impl_->out_fd < 0)) return std::nullopt;
        // Each round pumps for at most 50 ms. For example, 120 ms left pumps 50, then 50, then 20.
        impl_->pump(static_cast<int>(std::min<long long>(left, 50)));
    }
}

void BackgroundProcess::signal(int sig) {
    if (!impl_->status && pid_ > 0) ::kill(pid_, sig);
}

void BackgroundProcess::stop() { signal(SIGTERM); }

void BackgroundProcess::kill() { signal(SIGKILL); }

std::optional<int> BackgroundProcess::wait(int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!impl_->status) {
        int st = 0;
        const pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            impl_->status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        // Pumping while waiting lets a child that is blocked on a full output pipe go on and exit.
        impl_->pump(20);
    }
    while (impl_->out_fd >= 0 || impl_->err_fd >= 0) impl_->pump(100);
    return impl_->status;
}

std::string BackgroundProcess::rest_of_output() {
    std::string s = std::move(impl_->out_buf);
    // Clearing after the move leaves the buffer in a known empty state.
    impl_->out_buf.clear();
    return s;
}

std::string BackgroundProcess::err() {
    // A zero time-out pump gathers only what has already arrived.
    impl_->pump(0);
    return impl_->err_buf;
}

}  // namespace testsupport
