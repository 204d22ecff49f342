#pragma once
// The real Claude Code CLI as a test host, offline: a scratch home per test, the scripted
// model server, settings.json, and `claude -p` runs that can never hang the suite.
//
//   hosttest::Host host;                                   // throws when the CLI is missing
//   host.server().script({{.match = "M1", .steps = {Step::bash("echo hi"), Step::say("got
//   {{tool_result}}")}}}); auto r = host.claude({"M1 please"});                   // claude -p
//   --output-format json 'M1 please' EXPECT_EQ(r.result(), "got hi") << r.describe();
//
// Children of other kinds (the built zib, a wrapper that runs `claude` by name) reach the same
// host through env() / env_changes(): bin_dir() comes first on their PATH and holds `claude`.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/model_server.hpp"
#include "support/test_support.hpp"

namespace hosttest {

namespace fs = std::filesystem;

// The folder scripts/install-deps installs the pinned CLI into.
fs::path claude_install_dir();
// The CLI's native binary; when missing, a message that says to run scripts/install-deps.
std::optional<std::string> claude_missing();
fs::path claude_binary();

// Each argument in single quotes, for a command line that a shell reads (hook commands).
std::string shell_quote(const std::vector<std::string>& argv);

struct RunSpec {
    std::string stdin_text{};  // empty: standard input is /dev/null
    // Applied last over the host's environment; nullopt removes a variable.
    std::vector<std::pair<std::string, std::optional<std::string>>> env{};
    std::optional<fs::path> cwd{};  // default: the host's project folder
    // When the child runs longer, it and everything it started (its process group, and every
    // process carrying the run's marker in its environment) are killed with SIGKILL.
    int timeout_ms = 60000;
};

struct Outcome {
    int exit_code = -1;  // -1 when ended by a signal
    bool timed_out = false;
    std::string out;
    std::string err;
    // Exit, time-out and the ends of both outputs, for assertion messages.
    std::string describe() const;
};

struct ClaudeResult : Outcome {
    Json json;  // standard output as JSON; null when it is not
    std::string result() const;
    std::string session_id() const;
    bool is_error() const;
};

class Host {
  public:
    // Makes the scratch folders, writes settings.json (an allow list for the common tools, so
    // no run stops at a permission prompt) and starts the model server. KVR_HOME points at
    // kvr_home() in this process for the host's lifetime, so the test and the children it
    // starts share one state home. Throws std::runtime_error when the CLI is missing.
    Host();
    // Stops the server and kills (by pid) every process still carrying this host's marker in
    // its environment (what runs left behind), then removes the scratch folder.
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // A short folder under /tmp: the CLI keeps a socket under TMPDIR.
    const fs::path& root() const { return root_; }
    fs::path home() const { return root_ / "h"; }
    fs::path config_dir() const { return home() / ".claude"; }  // CLAUDE_CONFIG_DIR
    fs::path tmp() const { return root_ / "t"; }
    fs::path project() const { return root_ / "p"; }  // the runs' working folder by default
    fs::path bin_dir() const { return root_ / "bin"; }
    fs::path kvr_home() const { return root_ / "kvr"; }

    ModelServer& server() { return *server_; }
    // The server's requests of one session, oldest first.
    std::vector<Request> requests_of(std::string_view session_id) const;

    Json settings() const;
    void write_settings(const Json& settings);
    // Objects merge key by key; arrays are appended to.
    void merge_settings(const Json& patch);
    // Registers a command hook (run by the CLI through `sh -c`) for `event`.
    void add_hook(std::string_view event, const std::string& command,
                  const std::string& matcher = {});
    // Puts a symbolic link `name` -> `target` in bin_dir(), first on the children's PATH.
    void put_on_path(const std::string& name, const fs::path& target);

    // The whole environment of a child that should use this host: the inherited one without
    // any CLAUDE*, ANTHROPIC_* or ZIB_* variable (pass those through `extra`), plus HOME,
    // CLAUDE_CONFIG_DIR, TMPDIR, the server's ANTHROPIC_BASE_URL and key, PATH with bin_dir()
    // first, and the marker the clean-up looks for; then `extra`. KVR_HOME is the process's
    // own. Suits platform::spawn (EnvPairs).
    std::vector<std::pair<std::string, std::string>> env(
        const std::vector<std::pair<std::string, std::optional<std::string>>>& extra = {}) const;
    // The same as changes to the inherited environment (removals as nullopt), for
    // testsupport::RunOptions::env (run, run_zib, BackgroundProcess).
    std::vector<std::pair<std::string, std::optional<std::string>>> env_changes(
        const std::vector<std::pair<std::string, std::optional<std::string>>>& extra = {}) const;

    // `claude -p --output-format json ARGS` (no format added when ARGS name one). Put the
    // prompt first in ARGS: options such as --allowedTools take every later word.
    ClaudeResult claude(const std::vector<std::string>& args, const RunSpec& spec = {});
    // Any program (a name is looked up on the host's PATH) under the same environment.
    Outcome run(const std::vector<std::string>& argv, const RunSpec& spec = {});

    // Installs the plugin in `plugin_dir` (its .claude-plugin/plugin.json names it) for the
    // host's user as a user would: `claude plugin marketplace add` of a local marketplace made
    // for it under root(), then `claude plugin install`. Every later run loads it. Returns
    // what failed, or nothing.
    std::optional<std::string> install_plugin(const fs::path& plugin_dir);

    // The session's transcript (under config_dir()/projects), or nothing when there is none.
    std::optional<fs::path> transcript(std::string_view session_id) const;

  private:
    fs::path root_;
    std::optional<testsupport::ScopedEnv> kvr_env_;
    std::optional<ModelServer> server_;
    mutable std::mutex settings_mu_;
    std::atomic<int> runs_{0};
};

// A fixture whose tests fail (never skip) when the CLI is missing.
class HostTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override { host_.reset(); }
    Host& host() { return *host_; }

  private:
    std::optional<Host> host_;
};

}  // namespace hosttest
