#include "live/history.hpp"

#include <fmt/format.h>

#include <string>
#include <thread>
#include <vector>

#include "base/eprint.hpp"
#include "base/path_text.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "messaging/delivery.hpp"
#include "platform/file_io.hpp"
#include "platform/file_lock.hpp"
#include "platform/git.hpp"
#include "platform/local_time.hpp"
#include "state/perch.hpp"
#include "state/psyche_status.hpp"
#include "state/zibery.hpp"

namespace live::history {

namespace fs = std::filesystem;

namespace {

// A git that holds the index for longer than this while recordings are held off is one that
// was ended mid-way: an index lock this old is stale.
constexpr auto kStaleIndexLock = std::chrono::seconds(2);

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

// Recordings hold the history lock, so the only other git in this repository is a reader (a
// psyche looking at its history), which holds the index lock for a moment. A lock that stays
// was left by a git that was ended, and would refuse every later commit.
void clear_stale_index_lock(const fs::path& psyche_folder) {
    const fs::path lock = psyche_folder / ".git" / "index.lock";
    const auto deadline = std::chrono::steady_clock::now() + kStaleIndexLock;
    for (;;) {
        std::error_code ec;
        const auto written = fs::last_write_time(lock, ec);
        if (ec) return;  // gone (or unreadable: git will say so)
        const auto age = fs::file_time_type::clock::now() - written;
        if (age >= kStaleIndexLock || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::error_code ec;
    fs::remove(lock, ec);
}

class Repository {
  public:
    Repository(fs::path folder, std::chrono::milliseconds limit)
        : folder_(std::move(folder)), limit_(limit) {}

    // The run's output; the error when git could not be started.
    std::expected<platform::git::Output, std::string> run(
        const std::vector<std::string>& args) const {
        // The repository is ours, so git reads none of the user's or the system's
        // configuration: programs named there (an fsmonitor, a clean filter, a signing key
        // that asks for its passphrase) would run on every recording, and one that refuses or
        // hangs would fail or stall it. Git for Windows reads "/dev/null" as its null device.
        static const std::vector<std::pair<std::string, std::string>> kEnvironment = {
            {"GIT_CONFIG_GLOBAL", "/dev/null"},   {"GIT_CONFIG_NOSYSTEM", "1"},
            {"GIT_AUTHOR_NAME", kHistoryName},    {"GIT_AUTHOR_EMAIL", kHistoryEmail},
            {"GIT_COMMITTER_NAME", kHistoryName}, {"GIT_COMMITTER_EMAIL", kHistoryEmail},
        };
        // Nor does a hook run from the repository's own folder. Hooks looked for where none
        // can be cover every hook of every command; --no-verify would spare only pre-commit
        // and commit-msg, while `git add` runs post-index-change and a commit
        // prepare-commit-msg, post-commit and reference-transaction.
        std::vector<std::string> argv = {"-c", "core.hooksPath=/dev/null", "-c",
                                         "commit.gpgSign=false"};
        argv.insert(argv.end(), args.begin(), args.end());
        return platform::git::run(folder_, argv, limit_, kEnvironment);
    }

    // A run that must succeed; the report of its failure otherwise.
    std::expected<platform::git::Output, std::string> must(const std::vector<std::string>& args,
                                                           std::string_view what) const {
        auto out = run(args);
        if (!out)
            return std::unexpected(
                fmt::format("{}: git could not be started: {}", what, out.error()));
        if (!out->ok())
            return std::unexpected(fmt::format("{}: {}", what, platform::git::failure_text(*out)));
        return out;
    }

  private:
    fs::path folder_;
    std::chrono::milliseconds limit_;
};

}  // namespace

Recording git_audit_commit(const fs::path& psyche_folder, std::string_view self_id,
                           std::chrono::milliseconds git_time_limit) {
    const std::string id(self_id);
    const auto status = state::psyche_status::read_psyche_status(id);
    const std::uint32_t gen = status ? status->generation : 1;
    const Repository repo(psyche_folder, git_time_limit);

    const auto probe = repo.run({"--version"});
    if (!probe || probe->timed_out || probe->exit_code != 0) {
        if (state::perch::is_served(id))
            if (const auto sent = messaging::delivery::deliver_body(
                    id, state::zibery::psyche_id(id), kMissingGitWarning);
                !sent)
                base::eprint_warning(sent.error());
        return Recorded::NoGit;
    }

    // One recording at a time: the count, the commit and the tag of one must not interleave
    // with another's, and a lock file in the repository is then known to be stale.
    auto lock = platform::file_lock::FileLock::beside(psyche_folder);
    if (!lock) return std::unexpected(fmt::format("history lock: {}", lock.error()));

    if (!platform::file_io::entry_exists(psyche_folder / ".git"))
        if (auto init = repo.must({"init", "--quiet"}, "git init"); !init)
            return std::unexpected(init.error());
    clear_stale_index_lock(psyche_folder);

    // Only this agent's files go into its commit, whatever else is staged.
    std::vector<std::string> files;
    for (const auto& name : {id + ".md", id + "-memformat.xml", id + ".log"})
        if (platform::file_io::entry_exists(psyche_folder / base::path_text::from_utf8(name)))
            files.push_back(name);

    Recorded recorded = Recorded::Unchanged;
    if (!files.empty()) {
        std::vector<std::string> add = {"add", "--"};
        add.insert(add.end(), files.begin(), files.end());
        if (auto added = repo.must(add, "git add"); !added) return std::unexpected(added.error());

        std::vector<std::string> staged = {"diff", "--cached", "--quiet", "--"};
        staged.insert(staged.end(), files.begin(), files.end());
        const auto diff = repo.run(staged);
        if (!diff) return std::unexpected(fmt::format("git diff: {}", diff.error()));
        if (diff->timed_out || (diff->exit_code != 0 && diff->exit_code != 1))
            return std::unexpected(fmt::format("git diff: {}", platform::git::failure_text(*diff)));
        if (diff->exit_code == 1) {
            // Anchored, so "alpha g1 #" never counts "beta-alpha g1 #…" nor "alpha g11 #…".
            const auto log =
                repo.run({"log", "--oneline", fmt::format("--grep=^{} g{} #", id, gen)});
            const std::size_t n =
                (log && log->ok() ? line_count(base::utf8::lossy(log->out)) : 0) + 1;
            // Only this agent's files, named after "--": an id may begin with "-".
            std::vector<std::string> commit = {"commit",
                                               "--quiet",
                                               "--allow-empty-message",
                                               "-m",
                                               fmt::format("{} g{} #{}", id, gen, n),
                                               "--"};
            commit.insert(commit.end(), files.begin(), files.end());
            if (auto made = repo.must(commit, "git commit"); !made)
                return std::unexpected(made.error());
            recorded = Recorded::Committed;
        }
    }

    // The generation's tag, once it has a commit to mark. `git tag` refuses a name that begins
    // with "-" (an id may), so the reference is made directly, and only when it is missing.
    const std::string tag = fmt::format("{}-gen-{}", id, gen);
    const auto head = repo.run({"rev-parse", "--verify", "--quiet", "HEAD"});
    if (head && head->ok()) {
        const auto listed = repo.run({"tag", "-l", "--", tag});
        const bool tagged =
            listed && listed->ok() && !base::utf8::trim(base::utf8::lossy(listed->out)).empty();
        if (!tagged)
            if (auto made = repo.must({"update-ref", "refs/tags/" + tag, "HEAD", ""}, "git tag");
                !made)
                return std::unexpected(made.error());
    }
    return recorded;
}

Recording record_generation(std::string_view self_id, std::uint32_t generation,
                            std::string_view session_name) {
    const state::psyche_status::PsycheStatus status{
        .generation = generation,
        .session_name = std::string(session_name),
        .last_started = platform::local_time::format_local_iso_offset(base::time::now_epoch_secs())
                            .value_or("")};
    if (auto written = state::psyche_status::write_psyche_status(self_id, status); !written)
        return std::unexpected(fmt::format("status record: {}", written.error()));
    return git_audit_commit(state::zibery::psyche_dir(), self_id);
}

std::string failure_line(std::string_view self_id, const Recording& recording) {
    if (recording) return {};
    return fmt::format("HISTORY-FAILED:{} ({})", self_id, recording.error());
}

}  // namespace live::history
