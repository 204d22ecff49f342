// Start-up cost of a whole zib process against a static C hello-world, measured in the same
// run so that the machine's load cancels out. Every hook call pays this cost. Goal: ratio at
// most 1.5.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "state/spool.hpp"
#include "support/test_support.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Case {
    const char* label;
    std::vector<std::string> args;
    std::string stdin_text{};
};

// A PreToolUse payload of the session whose perch main() sets up with an empty spool.
constexpr const char* kHookSession = "6b1f0e2d-3c4a-4b5e-8f60-718293a4b5c6";
const std::string kPreToolUse =
    std::string(R"({"session_id":")") + kHookSession +
    R"(","transcript_path":"/tmp/t.jsonl","cwd":"/tmp","hook_event_name":"PreToolUse",)"
    R"("permission_mode":"default","tool_name":"Bash","tool_input":{"command":"ls"}})";

// The zib invocations measured; a new cheap path is one more line here.
const std::vector<Case> kCases = {
    {"zib --version", {"--version"}},
    {"zib hook-check, nothing pending", {"hook-check"}, kPreToolUse},
};

// Runs the two commands alternately so that a burst of load hits both alike.
std::pair<double, double> median_pair(int runs, const std::vector<std::string>& a,
                                      const std::vector<std::string>& b,
                                      const std::string& a_stdin) {
    std::vector<double> ta, tb;
    const auto time_one = [](const std::vector<std::string>& argv, const std::string& in = {}) {
        const auto t0 = Clock::now();
        const auto r = testsupport::run(argv, {.stdin_text = in});
        if (r.exit_code != 0) {
            std::fprintf(stderr, "benchmark setup failed: %s exited %d\n", argv[0].c_str(),
                         r.exit_code);
            std::exit(1);
        }
        return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    };
    for (int i = 0; i < runs; ++i) {
        ta.push_back(time_one(a, a_stdin));
        tb.push_back(time_one(b));
    }
    std::sort(ta.begin(), ta.end());
    std::sort(tb.begin(), tb.end());
    return {ta[ta.size() / 2], tb[tb.size() / 2]};
}

}  // namespace

int main() {
    testsupport::TempHome home;
    testsupport::ScopedEnv no_session("ZIB_SESSION_ID", std::nullopt);
    const auto perch = home.zibery() / "bench-self";
    testsupport::write_file(perch / "info.json",
                            std::string(R"({"zib_id":"bench-self","started":"2026-01-01 00:00:00 )"
                                        R"(PST","mode":"listen","pid":"BUSY","session_id":")") +
                                kHookSession + R"(","state":"listener"})");
    testsupport::write_file(perch / "ready", "");
    if (!state::spool::spool_message("bench-self", "x", "x", home.zibery()) ||
        !state::spool::take_rows("bench-self", home.zibery(), state::spool::Rows::All,
                                 std::nullopt)) {
        std::fprintf(stderr, "benchmark setup failed: cannot prepare the spool\n");
        return 1;
    }
    constexpr int kRuns = 300;
    std::printf("%-58s %10s %10s %8s %6s\n", "start-up", "zib", "hello", "ratio", "goal");
    for (const Case& c : kCases) {
        std::vector<std::string> argv{testsupport::zib_binary().string()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto [zib_ms, hello_ms] = median_pair(kRuns, argv, {HELLO_BINARY}, c.stdin_text);
        std::printf("%-58s %8.2fms %8.2fms %8.2f %6s\n", c.label, zib_ms, hello_ms,
                    zib_ms / hello_ms, "<=1.5");
    }
    return 0;
}
