#include "support/test_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace testsupport {

TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "zibtest-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* v = std::getenv(name_.c_str())) old_ = v;
    if (value)
        ::setenv(name_.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (old_)
        ::setenv(name_.c_str(), old_->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

ScopedCwd::ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
ScopedCwd::~ScopedCwd() {
    std::error_code ec;
    fs::current_path(old_, ec);
}

ScopedTz::ScopedTz(const std::string& tz) {
    env_.emplace("TZ", tz);
    ::tzset();
}
ScopedTz::~ScopedTz() {
    env_.reset();
    ::tzset();
}

TempHome::TempHome() : dir_(), env_("KVR_HOME", dir_.path().string()) {}

fs::path zib_binary() { return ZIB_BINARY; }

namespace {

// The argument and environment vectors of a child: the inherited environment with the
// options' changes applied.
struct ExecVectors {
    ExecVectors(const std::vector<std::string>& argv, const RunOptions& options) : args(argv) {
        for (char** e = environ; *e; ++e) {
            std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            bool overridden = false;
            for (const auto& [k, v] : options.env) overridden = overridden || k == name;
            if (!overridden) env_text.push_back(entry);
        }
        for (const auto& [k, v] : options.env)
            if (v) env_text.push_back(k + "=" + *v);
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

}  // namespace

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
        throw std::runtime_error("pipe failed");

    ExecVectors exec(argv, options);
    char** envp = exec.envp.data();
    char** argp = exec.argp.data();

    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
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
    std::size_t written = 0;
    int in_fd = in[1];
    if (options.stdin_text.empty()) {
        ::close(in_fd);
        in_fd = -1;
    } else {
        ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
    }
    int fds_open = 2;
    bool out_open = true, err_open = true;
    char buf[65536];
    while (fds_open > 0 || in_fd >= 0) {
        pollfd p[3];
        int n = 0;
        if (out_open) p[n++] = {out[0], POLLIN, 0};
        if (err_open) p[n++] = {err[0], POLLIN, 0};
        if (in_fd >= 0) p[n++] = {in_fd, POLLOUT, 0};
        if (::poll(p, n, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < n; ++i) {
            if (p[i].revents == 0) continue;
            if (p[i].fd == in_fd) {
                const ssize_t w = ::write(in_fd, options.stdin_text.data() + written,
                                          options.stdin_text.size() - written);
                if (w > 0) written += static_cast<std::size_t>(w);
                if (w < 0 && errno != EAGAIN && errno != EINTR) written = options.stdin_text.size();
                if (written >= options.stdin_text.size()) {
                    ::close(in_fd);
                    in_fd = -1;
                }
                continue;
            }
            const ssize_t r = ::read(p[i].fd, buf, sizeof buf);
            if (r > 0) {
                (p[i].fd == out[0] ? result.out : result.err).append(buf, static_cast<std::size_t>(r));
            } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
                if (p[i].fd == out[0]) out_open = false;
                else err_open = false;
                --fds_open;
            }
        }
    }
    ::close(out[0]);
    ::close(err[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

RunResult run_zib(const std::vector<std::string>& args, const RunOptions& options) {
    std::vector<std::string> argv{zib_binary().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, options);
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv,
                                     const RunOptions& options) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe failed");
    ExecVectors exec(argv, options);
    char** envp = exec.envp.data();
    char** argp = exec.argp.data();
    // Standard input is the given text (small enough for a pipe buffer), else /dev/null.
    int in[2] = {-1, -1};
    if (!options.stdin_text.empty() && ::pipe2(in, O_CLOEXEC)) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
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
        std::size_t done = 0;
        while (done < options.stdin_text.size()) {
            const ssize_t w = ::write(in[1], options.stdin_text.data() + done,
                                      options.stdin_text.size() - done);
            if (w <= 0) break;
            done += static_cast<std::size_t>(w);
        }
        ::close(in[1]);
    }
    out_fd_ = out[0];
    err_fd_ = err[0];
    ::fcntl(out_fd_, F_SETFL, O_NONBLOCK);
    ::fcntl(err_fd_, F_SETFL, O_NONBLOCK);
}

BackgroundProcess::~BackgroundProcess() {
    if (!status_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int st = 0;
        ::waitpid(pid_, &st, 0);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
}

void BackgroundProcess::pump(int timeout_ms) {
    pollfd p[2];
    int n = 0;
    if (out_fd_ >= 0) p[n++] = {out_fd_, POLLIN, 0};
    if (err_fd_ >= 0) p[n++] = {err_fd_, POLLIN, 0};
    if (n == 0) return;
    if (::poll(p, n, timeout_ms) <= 0) return;
    char buf[65536];
    for (int i = 0; i < n; ++i) {
        if (p[i].revents == 0) continue;
        int& fd = p[i].fd == out_fd_ ? out_fd_ : err_fd_;
        std::string& dst = p[i].fd == out_fd_ ? out_buf_ : err_buf_;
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
        const auto nl = out_buf_.find('\n');
        if (nl != std::string::npos) {
            std::string line = out_buf_.substr(0, nl);
            out_buf_.erase(0, nl + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0 || (out_fd_ < 0)) return std::nullopt;
        pump(static_cast<int>(std::min<long long>(left, 50)));
    }
}

void BackgroundProcess::signal(int sig) {
    if (!status_ && pid_ > 0) ::kill(pid_, sig);
}

std::optional<int> BackgroundProcess::wait(int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!status_) {
        int st = 0;
        const pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        pump(20);
    }
    while (out_fd_ >= 0 || err_fd_ >= 0) pump(100);
    return status_;
}

std::string BackgroundProcess::rest_of_output() {
    std::string s = std::move(out_buf_);
    out_buf_.clear();
    return s;
}

std::string BackgroundProcess::err() {
    pump(0);
    return err_buf_;
}

bool eventually(const std::function<bool()>& cond, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
        if (cond()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        ::usleep(20000);
    }
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const fs::path& path, const std::string& text) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path.string());
    out << text;
}

}  // namespace testsupport
