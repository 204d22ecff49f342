// A scriptable stand-in for the host's `claude` (and `ccs`) program, put first on PATH by the
// tests (a symbolic link on POSIX, a copy named claude.exe on Windows). Every call is appended
// as one JSON line to the file named by FAKE_CLAUDE_LOG: the name it was run as (without
// ".exe"), its arguments, working folder, standard input, pid and the environment variables
// the wrapper must set or remove. It answers from the JSON script named by FAKE_CLAUDE_SCRIPT:
//
//   {"rules": [{"match": "TEXT", "steps": [STEP, ...]}, ...], "default": STEP}
//
// A call takes the first rule whose "match" occurs in its standard input or arguments ("" or
// no "match" matches everything) and that rule's next step; the last step repeats once the
// others are used. No rule: "default", else an empty answer. A STEP may hold
//   "result": TEXT        printed as the --output-format json document's result
//   "plain": TEXT         printed as it is instead
//   "stderr": TEXT        written to standard error
//   "is_error": true      the document says is_error
//   "exit": N             exit status (default 0)
//   "delay_ms": N         wait this long before answering
//   "signal": N           end by this signal instead of exiting (Windows, which has no
//                         signals: ended at once as a kill would, exit status 128 + N)
//   "child_pid_file": P   first start a child that sleeps for 10 minutes and write its pid to
//                         P; it stays in this program's process group (Windows: its job)
//   "detached_child_pid_file": P   the same, the child in a session of its own (Windows:
//                         broken away from the job where it may) with its standard streams on
//                         the null device (Windows: none)
//   "touch": P            create the file P before answering (a test can wait for it)
//   "wait_for": P         then wait (at most a minute) until the file P exists
//   "remove": P           remove the file P before answering
//   "exec": PROGRAM       instead of answering, run PROGRAM with this call's arguments, sharing
//                         the standard streams, and exit with its status (a stand-in that
//                         passes everything else on to the real program)
// The name the program was run as is matched too, as "name=claude" or "name=ccs" (installed
// under another name, e.g. "poll", it stands in for another program: "name=poll").
// The step counters live in FAKE_CLAUDE_SCRIPT + ".state", the log and the counters are
// written under the project's file lock.
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/path_text.hpp"
#include "platform/env.hpp"
#include "platform/file_io.hpp"
#include "platform/file_lock.hpp"
#include "platform/handoff.hpp"
#include "platform/process_identity.hpp"
#include "platform/startup.hpp"
#include "platform/this_process.hpp"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The child of "child_pid_file" runs this program again with this variable set.
constexpr char kSleepEnv[] = "FAKE_CLAUDE_SLEEP_CHILD";

fs::path path_of(const std::string& text) { return base::path_text::from_utf8(text); }

json env_or_null(const char* name) {
    const auto v = platform::env::get(name, platform::env::Empty::Set);
    return v ? json(*v) : json(nullptr);
}

// The program's name without a folder or a Windows ".exe".
std::string name_of(const std::string& argv0) {
    std::string name = base::path_text::to_utf8(path_of(argv0).filename());
    if (name.size() > 4) {
        std::string ext = name.substr(name.size() - 4);
        for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (ext == ".exe") name.resize(name.size() - 4);
    }
    return name;
}

// The session id named by --session-id or --resume.
std::string session_of(const std::vector<std::string>& args) {
    for (std::size_t i = 1; i + 1 < args.size(); ++i)
        if (args[i] == "--session-id" || args[i] == "--resume" || args[i] == "-r")
            return args[i + 1];
    return "";
}

void append_line(const fs::path& file, const std::string& line) {
    const auto lock = platform::file_lock::FileLock::beside(file);
    std::ofstream(file, std::ios::binary | std::ios::app) << line;
}

// Takes the next step, the counters read and written under the lock.
json next_step(const std::string& script_path, const std::string& haystack) {
    const auto script_text = platform::file_io::read_file(path_of(script_path));
    if (!script_text) return json::object();
    const json script = json::parse(*script_text, nullptr, false);
    if (script.is_discarded() || !script.is_object()) return json::object();

    const fs::path state_path = path_of(script_path + ".state");
    const auto lock = platform::file_lock::FileLock::beside(state_path);
    json state = json::parse(platform::file_io::read_file(state_path).value_or(""), nullptr, false);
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
    std::ofstream(state_path, std::ios::binary | std::ios::trunc) << state.dump();
    return step;
}

// A child that sleeps for 10 minutes in this program's group (Windows: job), or, `detached`,
// out of it; its pid. A detached child has left the group when this returns: whoever ends the
// run with its group must find it gone already.
std::uint32_t start_sleeping_child(bool detached) {
#ifdef _WIN32
    wchar_t self[32768];
    ::GetModuleFileNameW(nullptr, self, 32768);
    std::wstring line = L"\"" + std::wstring(self) + L"\"";
    ::SetEnvironmentVariableW(L"FAKE_CLAUDE_SLEEP_CHILD", L"1");
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    const DWORD flags = CREATE_NO_WINDOW | (detached ? CREATE_BREAKAWAY_FROM_JOB : 0);
    BOOL ok = ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, flags, nullptr,
                               nullptr, &si, &pi);
    if (!ok && detached)  // a job that refuses break-away keeps it
        ok = ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                              nullptr, nullptr, &si, &pi);
    ::SetEnvironmentVariableW(L"FAKE_CLAUDE_SLEEP_CHILD", nullptr);
    if (!ok) return 0;
    ::CloseHandle(pi.hProcess);
    ::CloseHandle(pi.hThread);
    return pi.dwProcessId;
#else
    int left[2] = {-1, -1};
    if (detached && ::pipe(left) != 0) return 0;
    const pid_t child = ::fork();
    if (child == 0) {
        if (detached) {
            ::setsid();
            ::close(left[0]);
            ::close(left[1]);
            const int null = ::open("/dev/null", O_RDWR);
            for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
        }
        ::sleep(600);
        ::_exit(0);
    }
    if (detached) {
        // The pipe ends when the child has closed its end, after setsid.
        ::close(left[1]);
        char byte;
        while (::read(left[0], &byte, 1) < 0 && errno == EINTR) {
        }
        ::close(left[0]);
    }
    return child > 0 ? static_cast<std::uint32_t>(child) : 0;
#endif
}

[[noreturn]] void end_by_signal(int signal) {
    std::fflush(stdout);
#ifdef _WIN32
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(128 + signal));
#else
    ::raise(signal);
#endif
    std::_Exit(128 + signal);
}

}  // namespace

int main(int argc, char** argv) {
    platform::startup::prepare_standard_streams();
    if (platform::env::get(kSleepEnv)) {
        std::this_thread::sleep_for(std::chrono::minutes(10));
        return 0;
    }
    const std::vector<std::string> args = platform::startup::arguments(argc, argv);
    // A child started with no standard input at all (Windows) reads as an empty one.
    const std::string input = platform::file_io::read_stdin().value_or("");
    std::error_code ec;
    const std::string cwd = base::path_text::to_utf8(fs::current_path(ec));
    const std::string name = name_of(args.empty() ? "" : args[0]);

    json arg_list = json::array();
    std::string haystack = input + "\nname=" + name;
    for (std::size_t i = 1; i < args.size(); ++i) {
        arg_list.push_back(args[i]);
        haystack += "\n";
        haystack += args[i];
    }
    if (const auto log = platform::env::get("FAKE_CLAUDE_LOG")) {
        const json entry = {{"name", name},
                            {"args", arg_list},
                            {"cwd", cwd},
                            {"stdin", input},
                            {"pid", platform::this_process::pid()},
                            {"start", platform::process_identity::own_start_token()},
                            {"env",
                             {{"ZIB_SESSION_ID", env_or_null("ZIB_SESSION_ID")},
                              {"CLAUDE_ENV_FILE", env_or_null("CLAUDE_ENV_FILE")},
                              {"ZIB_UNDER_WRAPPER", env_or_null("ZIB_UNDER_WRAPPER")},
                              {"ZIB_ECHO_COMMUNE", env_or_null("ZIB_ECHO_COMMUNE")},
                              {"KVR_HOME", env_or_null("KVR_HOME")}}}};
        append_line(path_of(*log),
                    entry.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
    }

    json step = json::object();
    if (const auto script = platform::env::get("FAKE_CLAUDE_SCRIPT"))
        step = next_step(*script, haystack);

    for (const bool detached : {false, true}) {
        const char* key = detached ? "detached_child_pid_file" : "child_pid_file";
        if (step.contains(key))
            std::ofstream(path_of(step[key].get<std::string>())) << start_sleeping_child(detached);
    }
    if (step.contains("touch")) std::ofstream(path_of(step["touch"].get<std::string>())) << "";
    if (step.contains("wait_for")) {
        const fs::path gate = path_of(step["wait_for"].get<std::string>());
        for (int i = 0; i < 6000 && !fs::exists(gate, ec); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (step.contains("remove")) fs::remove(path_of(step["remove"].get<std::string>()), ec);
    if (step.contains("delay_ms"))
        std::this_thread::sleep_for(std::chrono::milliseconds(step["delay_ms"].get<long long>()));
    if (step.contains("signal")) end_by_signal(step["signal"].get<int>());
    if (step.contains("exec")) {
        const auto code = platform::handoff::spawn_and_wait_inherit_stdio(
            step["exec"].get<std::string>(), std::vector<std::string>(args.begin() + 1, args.end()),
            {});
        if (!code) std::fprintf(stderr, "fake_claude: exec failed: %s\n", code.error().c_str());
        return code.value_or(127);
    }

    std::string answer;
    if (step.contains("plain")) {
        answer = step["plain"].get<std::string>();
    } else {
        answer = json{{"type", "result"},
                      {"is_error", step.value("is_error", false)},
                      {"result", step.value("result", "")},
                      {"session_id", session_of(args)}}
                     .dump();
    }
    std::fwrite(answer.data(), 1, answer.size(), stdout);
    std::fflush(stdout);
    if (step.contains("stderr")) {
        const std::string text = step["stderr"].get<std::string>();
        std::fwrite(text.data(), 1, text.size(), stderr);
    }
    return step.value("exit", 0);
}
