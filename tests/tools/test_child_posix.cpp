// A scriptable child for process tests. Arguments are steps run in order:
//   out:N      write N bytes ('o') to stdout        err:N   write N bytes ('e') to stderr
//   both:N     interleave N bytes to both streams    print:TEXT  write TEXT and LF to stdout
//   env:NAME   print NAME's value (or "<unset>")     envcount   print the number of variables
//   stdin      print "stdin:" and what reading stdin gave ("eof", "error" or the bytes)
//   argv       print each remaining argument on its own line, bracketed, then stop
//   fds        print the open descriptors above 2    sleep:MS   sleep MS milliseconds
//   pid        print own pid and parent pid          exit:N     exit with status N
//   kill       kill self with SIGKILL
//   sid        print own pid, process group and session id
//   sigpipe    print "sigpipe:ignored" or "sigpipe:default"
//   lines:N    write N numbered lines to stdout ("o000001") and stderr ("e000001"), alternating
//   tofile:PATH  send all later stdout output to PATH (created or truncated)
//   closedout  make stdout a pipe whose reader has closed (for a later "run")
//   run PROG ARGS  become PROG
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

static void write_all(int fd, const std::string& s) {
    std::size_t done = 0;
    while (done < s.size()) {
        const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const auto colon = a.find(':');
        const std::string cmd = a.substr(0, colon);
        const std::string arg = colon == std::string::npos ? "" : a.substr(colon + 1);
        if (cmd == "out")
            write_all(1, std::string(std::stoul(arg), 'o'));
        else if (cmd == "err")
            write_all(2, std::string(std::stoul(arg), 'e'));
        else if (cmd == "both") {
            const std::size_t n = std::stoul(arg);
            for (std::size_t k = 0; k < n; k += 4096) {
                const std::size_t len = std::min<std::size_t>(4096, n - k);
                write_all(1, std::string(len, 'o'));
                write_all(2, std::string(len, 'e'));
            }
        } else if (cmd == "print")
            write_all(1, arg + "\n");
        else if (cmd == "env") {
            const char* v = std::getenv(arg.c_str());
            write_all(1, std::string(v ? v : "<unset>") + "\n");
        } else if (cmd == "envcount") {
            int n = 0;
            for (char** e = environ; *e; ++e) ++n;
            write_all(1, std::to_string(n) + "\n");
        } else if (cmd == "stdin") {
            char buf[256];
            const ssize_t n = ::read(0, buf, sizeof buf);
            write_all(1, std::string("stdin:") +
                             (n < 0    ? "error"
                              : n == 0 ? "eof"
                                       : std::string(buf, static_cast<std::size_t>(n))) +
                             "\n");
        } else if (cmd == "argv") {
            for (int k = i + 1; k < argc; ++k) write_all(1, std::string("[") + argv[k] + "]\n");
            return 0;
        } else if (cmd == "fds") {
            DIR* d = ::opendir("/proc/self/fd");
            std::string list;
            const int own = d ? ::dirfd(d) : -1;
            while (d) {
                dirent* e = ::readdir(d);
                if (!e) break;
                const int fd = std::atoi(e->d_name);
                if (e->d_name[0] != '.' && fd > 2 && fd != own) list += std::to_string(fd) + " ";
            }
            if (d) ::closedir(d);
            write_all(1, "fds:" + list + "\n");
        } else if (cmd == "sleep")
            ::usleep(static_cast<useconds_t>(std::stoul(arg) * 1000));
        else if (cmd == "pid")
            write_all(1, std::to_string(::getpid()) + " " + std::to_string(::getppid()) + "\n");
        else if (cmd == "exit")
            return std::atoi(arg.c_str());
        else if (cmd == "kill")
            ::kill(::getpid(), SIGKILL);
        else if (cmd == "sid")
            write_all(1, std::to_string(::getpid()) + " " + std::to_string(::getpgid(0)) + " " +
                             std::to_string(::getsid(0)) + "\n");
        else if (cmd == "sigpipe") {
            struct sigaction old {};
            ::sigaction(SIGPIPE, nullptr, &old);
            write_all(1, std::string("sigpipe:") +
                             (old.sa_handler == SIG_IGN ? "ignored" : "default") + "\n");
        } else if (cmd == "lines") {
            const unsigned long n = std::stoul(arg);
            char line[32];
            for (unsigned long k = 1; k <= n; ++k) {
                std::snprintf(line, sizeof line, "o%06lu\n", k);
                write_all(1, line);
                line[0] = 'e';
                write_all(2, line);
            }
        } else if (cmd == "closedout") {
            int ends[2];
            if (::pipe(ends) != 0) return 1;
            ::close(ends[0]);
            ::dup2(ends[1], 1);
            ::close(ends[1]);
        } else if (cmd == "run") {
            if (i + 1 >= argc) return 1;
            ::execv(argv[i + 1], argv + i + 1);
            return 127;
        } else if (cmd == "tofile") {
            const int fd = ::open(arg.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::close(fd);
            }
        }
    }
    return 0;
}
