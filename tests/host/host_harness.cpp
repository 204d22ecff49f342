#include "host/host_harness.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace hosttest {

namespace {

// In the environment of everything a host starts, and of everything one run starts.
constexpr const char* kMarker = "ZIB_HOST_TEST";
constexpr const char* kRunMarker = "ZIB_HOST_RUN";

bool starts_with(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

// Variables of the surrounding session (or a real account) that must not reach a run.
bool inherited_but_foreign(std::string_view name) {
    return starts_with(name, "CLAUDE") || starts_with(name, "ANTHROPIC_") ||
           starts_with(name, "ZIB_");
}

std::string tail(const std::string& s, std::size_t n) {
    return s.size() <= n ? s : "..." + s.substr(s.size() - n);
}

void merge_into(Json& target, const Json& patch) {
    if (target.is_object() && patch.is_object()) {
        for (const auto& [k, v] : patch.items()) {
            if (target.contains(k))
                merge_into(target[k], v);
            else
                target[k] = v;
        }
    } else if (target.is_array() && patch.is_array()) {
        for (const auto& v : patch) target.push_back(v);
    } else {
        target = patch;
    }
}

// The program's path: a name without a slash is looked up on `path_var`.
std::string resolve(const std::string& program, const std::string& path_var) {
    if (program.find('/') != std::string::npos) return program;
    std::size_t pos = 0;
    while (pos <= path_var.size()) {
        auto end = path_var.find(':', pos);
        if (end == std::string::npos) end = path_var.size();
        const fs::path candidate = fs::path(path_var.substr(pos, end - pos)) / program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        pos = end + 1;
    }
    return program;
}

// Waits for `pid` up to `timeout_ms`; true when it ended (not yet reaped).
bool await_exit(pid_t pid, int timeout_ms) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        int r;
        do r = ::poll(&p, 1, timeout_ms);
        while (r < 0 && errno == EINTR);
        ::close(pidfd);
        return r > 0;
    }
    // Kernels without pidfd: poll the state.
    return testsupport::eventually(
        [&] {
            siginfo_t info{};
            return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) ==
                       0 &&
                   info.si_pid == pid;
        },
        timeout_ms);
}

// Pids of live processes whose environment holds `entry`, the caller excluded.
std::vector<pid_t> processes_with(const std::string& entry) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& d : fs::directory_iterator("/proc", ec)) {
        const std::string name = d.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::atoi(name.c_str()));
        if (pid == ::getpid()) continue;
        const std::string environ_text = testsupport::read_file(d.path() / "environ");
        std::size_t pos = 0;
        while (pos < environ_text.size()) {
            auto end = environ_text.find('\0', pos);
            if (end == std::string::npos) end = environ_text.size();
            if (environ_text.compare(pos, end - pos, entry) == 0) {
                out.push_back(pid);
                break;
            }
            pos = end + 1;
        }
    }
    return out;
}

bool gone(pid_t pid) { return testsupport::process_gone(static_cast<std::uint32_t>(pid)); }

// Kills (SIGKILL) the processes whose environment holds `entry` and waits until they are gone.
// Again while new ones show up: one may have started a child between the scan and the kill.
void kill_marked(const std::string& entry) {
    for (int round = 0; round < 5; ++round) {
        std::vector<pid_t> marked = processes_with(entry);
        std::erase_if(marked, gone);
        if (marked.empty()) return;
        for (pid_t pid : marked) ::kill(pid, SIGKILL);
        testsupport::eventually([&] { return std::all_of(marked.begin(), marked.end(), gone); },
                                10000);
    }
}

// Runs argv in a process group of its own with its outputs in files (so a grandchild that
// keeps them open cannot stall the reader). At the deadline the group is killed, and so is
// every process carrying `marker` (env entry): the CLI starts tool commands in groups of their own.
Outcome run_limited(const std::vector<std::string>& argv,
                    const std::vector<std::pair<std::string, std::string>>& env,
                    const std::string& marker, const fs::path& cwd, const std::string& stdin_text,
                    int timeout_ms, const fs::path& io_base) {
    const std::string in_path = io_base.string() + ".in";
    const std::string out_path = io_base.string() + ".out";
    const std::string err_path = io_base.string() + ".err";
    if (!stdin_text.empty()) testsupport::write_file(in_path, stdin_text);

    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    for (auto& a : argv_copy) args.push_back(a.data());
    args.push_back(nullptr);
    const char* input = stdin_text.empty() ? "/dev/null" : in_path.c_str();

    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::setpgid(0, 0);
        const int in = ::open(input, O_RDONLY);
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0) ::_exit(126);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        for (int fd : {in, out, err})
            if (fd > 2) ::close(fd);
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    ::setpgid(pid, pid);  // also here, so the group exists before any kill below

    Outcome outcome;
    if (!await_exit(pid, timeout_ms)) {
        outcome.timed_out = true;
        ::kill(-pid, SIGKILL);
        kill_marked(marker);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    outcome.out = testsupport::read_file(out_path);
    outcome.err = testsupport::read_file(err_path);
    return outcome;
}

}  // namespace

fs::path claude_install_dir() { return HOST_CLAUDE_CODE_DIR; }

fs::path claude_binary() {
    return claude_install_dir() / "node_modules" / "@anthropic-ai" / "claude-code-linux-x64" /
           "claude";
}

std::optional<std::string> claude_missing() {
    if (::access(claude_binary().c_str(), X_OK) == 0) return std::nullopt;
    return "the Claude Code CLI is not installed at " + claude_binary().string() +
           ": run scripts/install-deps";
}

std::string shell_quote(const std::vector<std::string>& argv) {
    std::string out;
    for (const auto& a : argv) {
        if (!out.empty()) out += ' ';
        out += '\'';
        for (char c : a) {
            if (c == '\'')
                out += "'\\''";
            else
                out += c;
        }
        out += '\'';
    }
    return out;
}

std::string Outcome::describe() const {
    return "exit " + std::to_string(exit_code) + (timed_out ? " (timed out)" : "") +
           "\n--- stdout:\n" + tail(out, 2000) + "\n--- stderr:\n" + tail(err, 2000);
}

std::string ClaudeResult::result() const {
    return json.is_object() && json.contains("result") && json["result"].is_string()
               ? json["result"].get<std::string>()
               : "";
}

std::string ClaudeResult::session_id() const {
    return json.is_object() ? json.value("session_id", "") : "";
}

bool ClaudeResult::is_error() const { return !json.is_object() || json.value("is_error", true); }

Host::Host() {
    if (const auto missing = claude_missing()) throw std::runtime_error(*missing);
    // Not the test process's TMPDIR: its path may be long, and a socket lives under ours.
    std::string tmpl = "/tmp/zh-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    for (const auto& d : {config_dir(), tmp(), project(), bin_dir(), kvr_home(), root_ / "runs"})
        fs::create_directories(d);
    kvr_env_.emplace("KVR_HOME", kvr_home().string());
    put_on_path("claude", claude_binary());
    // "acceptEdits" instead of the default mode, whose safety check needs the real service.
    write_settings({{"permissions",
                     {{"allow", {"Bash", "Read", "Edit", "Write", "Glob", "Grep"}},
                      {"defaultMode", "acceptEdits"}}}});
    server_.emplace((root_ / "model-requests.jsonl").string());
}

Host::~Host() {
    if (server_) server_->stop();
    kill_marked(std::string(kMarker) + "=" + root_.string());
    server_.reset();
    kvr_env_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
}

std::vector<Request> Host::requests_of(std::string_view session_id) const {
    std::vector<Request> out;
    for (auto& r : server_->message_requests())
        if (r.session_id == session_id) out.push_back(std::move(r));
    return out;
}

Json Host::settings() const {
    std::lock_guard lock(settings_mu_);
    return Json::parse(testsupport::read_file(config_dir() / "settings.json"), nullptr, false);
}

void Host::write_settings(const Json& settings) {
    std::lock_guard lock(settings_mu_);
    // Written whole then renamed: a run starting meanwhile never reads half a file.
    const fs::path target = config_dir() / "settings.json";
    testsupport::write_file(target.string() + ".tmp", settings.dump(2));
    fs::rename(target.string() + ".tmp", target);
}

void Host::merge_settings(const Json& patch) {
    Json current = settings();
    if (!current.is_object()) current = Json::object();
    merge_into(current, patch);
    write_settings(current);
}

void Host::add_hook(std::string_view event, const std::string& command,
                    const std::string& matcher) {
    Json entry = {{"hooks", Json::array({{{"type", "command"}, {"command", command}}})}};
    if (!matcher.empty()) entry["matcher"] = matcher;
    merge_settings({{"hooks", {{std::string(event), Json::array({entry})}}}});
}

void Host::put_on_path(const std::string& name, const fs::path& target) {
    const fs::path link = bin_dir() / name;
    std::error_code ec;
    fs::remove(link, ec);
    fs::create_symlink(target, link);
}

std::vector<std::pair<std::string, std::string>> Host::env(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& extra) const {
    std::vector<std::pair<std::string, std::string>> out;
    std::string path_var = "/usr/local/bin:/usr/bin:/bin";
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const auto eq = entry.find('=');
        if (eq == std::string::npos) continue;
        std::string name = entry.substr(0, eq);
        if (inherited_but_foreign(name)) continue;
        if (name == "PATH") {
            path_var = entry.substr(eq + 1);
            continue;
        }
        out.emplace_back(std::move(name), entry.substr(eq + 1));
    }
    std::vector<std::pair<std::string, std::string>> ours = {
        {"HOME", home().string()},
        {"CLAUDE_CONFIG_DIR", config_dir().string()},
        {"TMPDIR", tmp().string()},
        {"CLAUDE_CODE_TMPDIR", tmp().string()},
        {"ANTHROPIC_BASE_URL", server_->base_url()},
        {"ANTHROPIC_API_KEY", "sk-ant-api03-offline-test-key-0000000000"},
        {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
        {"DISABLE_AUTOUPDATER", "1"},
        {"DISABLE_TELEMETRY", "1"},
        {"DISABLE_ERROR_REPORTING", "1"},
        {"NO_PROXY", "127.0.0.1,localhost"},
        {"no_proxy", "127.0.0.1,localhost"},
        {"PATH", bin_dir().string() + ":" + path_var},
        {kMarker, root_.string()},
    };
    // As root the CLI refuses to skip permissions unless it is told it runs in a sandbox.
    if (::geteuid() == 0) ours.emplace_back("IS_SANDBOX", "1");
    auto set = [&](const std::string& name, const std::optional<std::string>& value) {
        std::erase_if(out, [&](const auto& kv) { return kv.first == name; });
        if (value) out.emplace_back(name, *value);
    };
    for (const auto& [k, v] : ours) set(k, v);
    for (const auto& [k, v] : extra) set(k, v);
    return out;
}

std::vector<std::pair<std::string, std::optional<std::string>>> Host::env_changes(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& extra) const {
    const auto full = env(extra);
    std::vector<std::pair<std::string, std::optional<std::string>>> out;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        const bool kept =
            std::any_of(full.begin(), full.end(), [&](const auto& kv) { return kv.first == name; });
        if (!kept) out.emplace_back(name, std::nullopt);
    }
    for (const auto& [k, v] : full) out.emplace_back(k, v);
    return out;
}

Outcome Host::run(const std::vector<std::string>& argv, const RunSpec& spec) {
    if (argv.empty()) throw std::invalid_argument("Host::run: empty argv");
    const int n = ++runs_;
    const std::string run_marker = root_.string() + "/runs/" + std::to_string(n);
    auto extra = spec.env;
    extra.emplace_back(kRunMarker, run_marker);
    const auto environment = env(extra);
    std::string path_var;
    for (const auto& [k, v] : environment)
        if (k == "PATH") path_var = v;
    std::vector<std::string> resolved = argv;
    resolved[0] = resolve(argv[0], path_var);
    return run_limited(resolved, environment, std::string(kRunMarker) + "=" + run_marker,
                       spec.cwd.value_or(project()), spec.stdin_text, spec.timeout_ms, run_marker);
}

ClaudeResult Host::claude(const std::vector<std::string>& args, const RunSpec& spec) {
    std::vector<std::string> argv = {claude_binary().string(), "-p"};
    const bool has_format = std::any_of(args.begin(), args.end(), [](const std::string& a) {
        return starts_with(a, "--output-format");
    });
    // Before ARGS: an option that takes several values would swallow it after them.
    if (!has_format) {
        argv.push_back("--output-format");
        argv.push_back("json");
    }
    argv.insert(argv.end(), args.begin(), args.end());
    ClaudeResult result;
    static_cast<Outcome&>(result) = run(argv, spec);
    result.json = Json::parse(result.out, nullptr, false);
    if (result.json.is_discarded()) result.json = nullptr;
    return result;
}

std::optional<std::string> Host::install_plugin(const fs::path& plugin_dir) {
    const Json manifest = Json::parse(
        testsupport::read_file(plugin_dir / ".claude-plugin" / "plugin.json"), nullptr, false);
    if (!manifest.is_object() || !manifest.contains("name") || !manifest["name"].is_string())
        return "no plugin name in " + (plugin_dir / ".claude-plugin" / "plugin.json").string();
    const std::string name = manifest["name"].get<std::string>();
    const std::string market_name = "host-local-" + name;
    const fs::path market = root_ / "marketplaces" / name;
    Json entry = {{"name", name}, {"source", "./" + name}};
    if (manifest.contains("version")) entry["version"] = manifest["version"];
    testsupport::write_file(
        market / ".claude-plugin" / "marketplace.json",
        Json{{"name", market_name}, {"owner", {{"name", "host tests"}}}, {"plugins", {entry}}}.dump(
            2));
    std::error_code ec;
    fs::remove_all(market / name, ec);
    fs::copy(plugin_dir, market / name,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) return "cannot copy " + plugin_dir.string() + ": " + ec.message();
    for (const auto& argv :
         {std::vector<std::string>{"claude", "plugin", "marketplace", "add", market.string()},
          std::vector<std::string>{"claude", "plugin", "install", name + "@" + market_name}}) {
        const Outcome o = run(argv);
        if (o.exit_code != 0) return shell_quote(argv) + ": " + o.describe();
    }
    return std::nullopt;
}

std::optional<fs::path> Host::transcript(std::string_view session_id) const {
    std::error_code ec;
    for (const auto& project_dir : fs::directory_iterator(config_dir() / "projects", ec)) {
        const fs::path candidate = project_dir.path() / (std::string(session_id) + ".jsonl");
        if (fs::exists(candidate)) return candidate;
    }
    return std::nullopt;
}

void HostTest::SetUp() {
    if (const auto missing = claude_missing()) FAIL() << *missing;
    host_.emplace();
}

}  // namespace hosttest
