#include "live/history.hpp"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/time.hpp"
#include "base/utf8.hpp"
#include "cmd/send.hpp"
#include "messaging/delivery.hpp"
#include "platform/file_io.hpp"
#include "platform/local_time.hpp"
#include "platform/spawn.hpp"
#include "state/psyche_status.hpp"
#include "state/zibery.hpp"

namespace live::history {

namespace fs = std::filesystem;

namespace {

// Runs git with `args` in `cwd` (the caller's folder when absent); its output when it could be
// started.
std::optional<platform::spawn::SpawnOutput> git(std::vector<std::string> args,
                                                const std::optional<fs::path>& cwd) {
    auto command = git_command();
    command.args = std::move(args);
    command.cwd = cwd;
    auto out = platform::spawn::run_capture(command);
    if (!out) return std::nullopt;
    return std::move(*out);
}

std::size_t line_count(std::string_view text) {
    std::size_t lines = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto nl = text.find('\n', pos);
        ++lines;
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return lines;
}

}  // namespace

platform::spawn::Command git_command() { return platform::spawn::no_window({.program = "git"}); }

void git_audit_commit(const fs::path& psyche_folder, std::string_view self_id) {
    const std::string id(self_id);
    const auto status = state::psyche_status::read_psyche_status(id);
    const std::uint32_t gen = status ? status->generation : 1;

    const auto probe = git({"--version"}, std::nullopt);
    if (!probe || probe->exit_code != 0) {
        if (platform::file_io::entry_exists(state::zibery::ready_file(id)))
            messaging::delivery::deliver_body(id, state::zibery::psyche_id(id), kMissingGitWarning);
        return;
    }
    if (!platform::file_io::entry_exists(psyche_folder / ".git")) git({"init"}, psyche_folder);

    // Only this agent's files go into its commit, whatever else is staged.
    std::vector<std::string> files;
    for (const auto& name : {id + ".md", id + "-memformat.xml", id + ".log"}) {
        const bool here = platform::file_io::entry_exists(psyche_folder / name);
        // The context file is added even when missing (git refuses, which is ignored).
        if (here || name == id + ".md") git({"add", "--", name}, psyche_folder);
        if (here) files.push_back(name);
    }

    // Anchored, so "alpha g1 #" never counts "beta-alpha g1 #…" nor "alpha g11 #…".
    const auto log =
        git({"log", "--oneline", fmt::format("--grep=^{} g{} #", id, gen)}, psyche_folder);
    const std::size_t n = (log ? line_count(base::utf8::lossy(log->std_out)) : 0) + 1;

    // A pathspec that matches nothing would fail the whole commit, so only present files.
    std::vector<std::string> commit{"commit", "--allow-empty-message", "-m",
                                    fmt::format("{} g{} #{}", id, gen, n), "--"};
    commit.insert(commit.end(), files.begin(), files.end());
    if (!files.empty()) git(commit, psyche_folder);

    const std::string tag = fmt::format("{}-gen-{}", id, gen);
    const auto listed = git({"tag", "-l", "--", tag}, psyche_folder);
    const bool tagged = listed && !base::utf8::trim(base::utf8::lossy(listed->std_out)).empty();
    if (!tagged) git({"tag", "--", tag}, psyche_folder);
}

void record_generation(std::string_view self_id, std::uint32_t generation,
                       std::string_view session_name) {
    const state::psyche_status::PsycheStatus status{
        .generation = generation,
        .session_name = std::string(session_name),
        .last_started = platform::local_time::format_local_iso_offset(base::time::now_epoch_secs())
                            .value_or("")};
    (void)state::psyche_status::write_psyche_status(self_id, status);
    git_audit_commit(state::zibery::psyche_dir(), self_id);
}

}  // namespace live::history
