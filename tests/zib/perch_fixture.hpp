#pragma once
// Real perch folders for the clean-up, lookup and perch-command tests, and a real process to
// record in them.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/time.hpp"
#include "common/types.hpp"
#include "common/zibery.hpp"
#include "support/test_support.hpp"

namespace perchtest {

namespace fs = std::filesystem;

struct PerchSpec {
    std::string id;
    std::string state = "listener";
    std::string session = "";
    // JSON text of the pid value; the default names no process and is never signalled.
    std::string pid = "4294967295";
    bool ready = true;
    std::optional<std::uint32_t> parent_pid = std::nullopt;
    std::string started = "2026-01-01 00:00:00 PST";
    std::string extra = "";  // more members, written after the known ones (",\"k\":1")
};

inline std::string record_text(const PerchSpec& p) {
    std::string text = "{\"zib_id\":\"" + p.id + "\",\"started\":\"" + p.started +
                       "\",\"mode\":\"listen\",\"pid\":" + p.pid + ",\"session_id\":\"" +
                       p.session + "\",\"state\":\"" + p.state + "\"";
    if (p.parent_pid) text += ",\"parent_pid\":" + std::to_string(*p.parent_pid);
    return text + p.extra + "}";
}

// Writes <zibery>/<id>/info.json (compact) and, when asked, the ready file.
inline fs::path make_perch(const PerchSpec& p) {
    const fs::path dir = common::zibery::perch_dir(p.id);
    testsupport::write_file(dir / "info.json", record_text(p));
    if (p.ready) testsupport::write_file(dir / "ready", "");
    return dir;
}

inline fs::path make_perch_raw(const std::string& id, const std::string& record,
                               bool ready = true) {
    const fs::path dir = common::zibery::perch_dir(id);
    testsupport::write_file(dir / "info.json", record);
    if (ready) testsupport::write_file(dir / "ready", "");
    return dir;
}

inline bool present(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// The record time of a perch written now, as a poll writes it.
inline std::string started_now() { return common::time::format_timestamp(); }

// A child that sleeps until it is signalled; reaped (and killed if still running) at the end.
// By default it runs from a file named `zib`, so that it counts as a poll of this program;
// `as_zib` false makes it any other program.
class Sleeper {
  public:
    explicit Sleeper(bool as_zib = true) {
        static const testsupport::TempDir dir;
        static const std::string zib_copy = [] {
            fs::copy_file(TEST_CHILD_BINARY, dir.path() / "zib",
                          fs::copy_options::overwrite_existing);
            return (dir.path() / "zib").string();
        }();
        const std::string program = as_zib ? zib_copy : std::string(TEST_CHILD_BINARY);
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("sleep:120000"),
                            nullptr};
            ::execv(program.c_str(), argv);
            ::_exit(127);
        }
        // Past exec: /proc then shows the program, not a copy of the test.
        const std::string exe = "/proc/" + std::to_string(pid_) + "/exe";
        testsupport::eventually([&] {
            std::error_code ec;
            return fs::read_symlink(exe, ec).filename() == fs::path(program).filename();
        });
    }
    ~Sleeper() {
        if (!reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Sleeper(const Sleeper&) = delete;
    Sleeper& operator=(const Sleeper&) = delete;

    std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
    std::string json() const { return std::to_string(pid_); }

    // The signal that ended the child. A child that nobody signalled is killed here, so a
    // result of SIGKILL means "it was left running".
    int end_signal() {
        if (!reaped_) {
            ::kill(pid_, SIGKILL);
        }
        return wait_signal();
    }
    // Waits for a child that was asked to end; its ending signal (0 for a normal exit).
    int wait_signal() {
        if (!reaped_) {
            ::waitpid(pid_, &status_, 0);
            reaped_ = true;
        }
        return WIFSIGNALED(status_) ? WTERMSIG(status_) : 0;
    }

  private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
};

}  // namespace perchtest
