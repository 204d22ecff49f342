#pragma once
// Every run of `git` by this program. The repository is always the folder named by the caller:
// the caller's own GIT_* variables (GIT_DIR, GIT_INDEX_FILE, GIT_WORK_TREE, ...) would send a
// run to another repository, so none of them reaches git. A run has a time limit, so that a
// hook or a lock that hangs cannot hang its caller.
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace platform::git {

struct Output {
    int exit_code = -1;  // -1 when the run was ended at its time limit
    std::string out;
    std::string err;
    bool timed_out = false;
    bool ok() const { return !timed_out && exit_code == 0; }
};

// Runs `git -C <folder> <args>` (git found on PATH) to its end or `time_limit`, standard input
// empty, both outputs captured, no console window, in this process's environment without its
// GIT_* variables and with `set` added. At the limit the run and everything it started are
// ended. The error says why git could not be started.
std::expected<Output, std::string> run(
    const std::filesystem::path& folder, const std::vector<std::string>& args,
    std::chrono::milliseconds time_limit,
    const std::vector<std::pair<std::string, std::string>>& set = {});

// The first line of what a failed run said, for a report: its error output, else its
// standard output, else its exit status (or that it ran past its limit).
std::string failure_text(const Output& output);

}  // namespace platform::git
