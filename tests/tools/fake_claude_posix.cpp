// A scriptable stand-in for the host's `claude` (and `ccs`) program, put first on PATH by the
// tests. Every call is appended as one JSON line to the file named by FAKE_CLAUDE_LOG: the
// name it was run as, its arguments, working folder, standard input and the environment
// variables the wrapper must set or remove. It answers from the JSON script named by
// FAKE_CLAUDE_SCRIPT:
//
//   {"rules": [{"match": "TEXT", "steps": [STEP, ...]}, ...], "default": STEP}
//
// A call takes the first rule whose "match" occurs in its standard input or arguments ("" or
// no "match" matches everything) and that rule's next step; the last step repeats once the
// others are used. No rule: "default", else an empty answer. A STEP may hold
//   "result": TEXT        printed as the --output-format json document's result
//   "plain": TEXT         printed as it is instead
//   "is_error": true      the document says is_error
//   "exit": N             exit status (default 0)
//   "delay_ms": N         wait this long before answering
//   "signal": N           end by this signal instead of exiting
//   "child_pid_file": P   first start a child that sleeps for 10 minutes and write its pid to P
//   "detached_child_pid_file": P   the same, the child in a session of its own and with its
//                         standard streams on the null device
//   "touch": P            create the file P before answering (a test can wait for it)
//   "wait_for": P         then wait (at most a minute) until the file P exists
// The name the program was run as is matched too, as "name=claude" or "name=ccs".
// The step counters live in FAKE_CLAUDE_SCRIPT + ".state".
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

using nlohmann::json;

namespace {

std::string read_all(std::istream& in) {
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

json env_or_null(const char* name) {
    const char* v = std::getenv(name);
    return v ? json(v) : json(nullptr);
}

// The session id named by --session-id or --resume.
std::string session_of(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--session-id" || a == "--resume" || a == "-r") return argv[i + 1];
    }
    return "";
}

// Takes the next step under an exclusive lock on the state file.
json next_step(const std::string& script_path, const std::string& haystack) {
    std::ifstream script_in(script_path);
    if (!script_in) return json::object();
    const json script = json::parse(read_all(script_in), nullptr, false);
    if (script.is_discarded() || !script.is_object()) return json::object();

    const std::string state_path = script_path + ".state";
    const int fd = ::open(state_path.c_str(), O_RDWR | O_CREAT, 0644);
    if (fd < 0) return json::object();
    ::flock(fd, LOCK_EX);
    std::string state_text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        state_text.append(buf, static_cast<std::size_t>(n));
    json state = json::parse(state_text, nullptr, false);
    if (state.is_discarded() || !state.is_object()) state = json::object();

    json step = script.value("default", json::object());
    const json rules = script.value("rules", json::array());
    for (std::size_t i = 0; i < rules.size(); ++i) {
        const json& rule = rules[i];
        const std::string match = rule.value("match", "");
        if (!match.empty() && haystack.find(match) == std::string::npos) continue;
        const json steps = rule.value("steps", json::array());
        if (steps.empty()) continue;
        const std::string key = std::to_string(i);
        const std::size_t used = state.value(key, 0u);
        step = steps[std::min(used, steps.size() - 1)];
        state[key] = used + 1;
        break;
    }
    const std::string out = state.dump();
    ::ftruncate(fd, 0);
    ::lseek(fd, 0, SEEK_SET);
    (void)::write(fd, out.data(), out.size());
    ::flock(fd, LOCK_UN);
    ::close(fd);
    return step;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string input = read_all(std::cin);
    std::error_code ec;
    const std::string cwd = std::filesystem::current_path(ec).string();

    json args = json::array();
    std::string haystack = input + "\nname=" + std::filesystem::path(argv[0]).filename().string();
    for (int i = 1; i < argc; ++i) {
        args.push_back(argv[i]);
        haystack += "\n";
        haystack += argv[i];
    }
    if (const char* log = std::getenv("FAKE_CLAUDE_LOG")) {
        json entry = {{"name", std::filesystem::path(argv[0]).filename().string()},
                      {"args", args},
                      {"cwd", cwd},
                      {"stdin", input},
                      {"pid", ::getpid()},
                      {"env",
                       {{"ZIB_SESSION_ID", env_or_null("ZIB_SESSION_ID")},
                        {"CLAUDE_ENV_FILE", env_or_null("CLAUDE_ENV_FILE")},
                        {"ZIB_UNDER_WRAPPER", env_or_null("ZIB_UNDER_WRAPPER")},
                        {"ZIB_ECHO_COMMUNE", env_or_null("ZIB_ECHO_COMMUNE")},
                        {"KVR_HOME", env_or_null("KVR_HOME")}}}};
        const int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            const std::string line =
                entry.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
            ::flock(fd, LOCK_EX);
            (void)::write(fd, line.data(), line.size());
            ::flock(fd, LOCK_UN);
            ::close(fd);
        }
    }

    json step = json::object();
    if (const char* script = std::getenv("FAKE_CLAUDE_SCRIPT")) step = next_step(script, haystack);

    if (step.contains("child_pid_file")) {
        const pid_t child = ::fork();
        if (child == 0) {
            ::sleep(600);
            ::_exit(0);
        }
        std::ofstream(step["child_pid_file"].get<std::string>()) << child;
    }
    if (step.contains("detached_child_pid_file")) {
        // Answer only once the child is out of this run's group: whoever ends the run with
        // its group must find it gone already.
        int left[2];
        if (::pipe(left) != 0) return 1;
        const pid_t child = ::fork();
        if (child == 0) {
            ::setsid();
            ::close(left[0]);
            ::close(left[1]);
            const int null = ::open("/dev/null", O_RDWR);
            for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
            ::sleep(600);
            ::_exit(0);
        }
        ::close(left[1]);
        char byte;
        while (::read(left[0], &byte, 1) < 0 && errno == EINTR) {
        }
        ::close(left[0]);
        std::ofstream(step["detached_child_pid_file"].get<std::string>()) << child;
    }
    if (step.contains("touch")) std::ofstream(step["touch"].get<std::string>()) << "";
    if (step.contains("wait_for")) {
        const std::filesystem::path gate = step["wait_for"].get<std::string>();
        for (int i = 0; i < 6000 && !std::filesystem::exists(gate, ec); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (step.contains("delay_ms"))
        std::this_thread::sleep_for(std::chrono::milliseconds(step["delay_ms"].get<long long>()));
    if (step.contains("signal")) ::raise(step["signal"].get<int>());

    if (step.contains("plain")) {
        std::cout << step["plain"].get<std::string>();
    } else {
        const json doc = {{"type", "result"},
                          {"is_error", step.value("is_error", false)},
                          {"result", step.value("result", "")},
                          {"session_id", session_of(argc, argv)}};
        std::cout << doc.dump();
    }
    std::cout.flush();
    return step.value("exit", 0);
}
