// The psyche wrapper's own cost per message: with messages already waiting in the psyche's
// spool, the time from one psyche run's start to the next (the inner poll started, finding the
// message and exiting, the wrapper handling it and starting the run), against a bare
// `zib poll ID --once` that finds a message waiting. Goal: at most 1.5x.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "state/spool.hpp"
#include "state/zibery.hpp"
#include "support/perch_fixture.hpp"
#include "support/test_support.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "benchmark setup failed: %s\n", what);
        std::exit(1);
    }
}

}  // namespace

int main() {
    constexpr int kMessages = 100;
    testsupport::TempHome home;
    testsupport::TempDir tools;
    const auto bin = tools.path() / "bin";
    std::filesystem::create_directories(bin);
    std::filesystem::create_symlink(CLAUDE_STUB_BINARY, bin / "claude");
    const auto starts = tools.path() / "starts";
    const char* path = std::getenv("PATH");
    testsupport::ScopedEnv path_env{"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")};
    testsupport::ScopedEnv starts_env{"BENCH_CLAUDE_STARTS", starts.string()};

    // Baseline: a bare one-shot poll that finds its message waiting.
    std::vector<double> bare;
    for (int i = 0; i < kMessages; ++i) {
        check(state::spool::spool_message("bare", "bench", "benchmark body", home.zibery())
                  .has_value(),
              "spool");
        const auto t0 = Clock::now();
        const auto r = testsupport::run_zib({"poll", "--once", "--", "bare"});
        bare.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        check(r.exit_code == 0 && !r.out.empty(), "bare poll");
    }

    // The wrapper working through the same number of waiting messages, for a Self that is
    // online (without one the wrapper signs its psyche off as an orphan).
    perchtest::make_perch({.id = "b", .state = "live", .pid = "\"BUSY\""});
    testsupport::write_file(state::zibery::perch_dir("b-psyche") / "ready", "");
    for (int i = 0; i < kMessages; ++i)
        check(state::spool::spool_message("b-psyche", "bench", "benchmark body", home.zibery())
                  .has_value(),
              "spool");
    testsupport::BackgroundProcess wrapper({testsupport::zib_binary().string(), "_psyche-wrapper",
                                            "--", "b", "1200", "0", "b-psyche-0-00-00"});
    // One start for the fresh session, then one per message.
    check(testsupport::eventually(
              [&] {
                  std::istringstream in(testsupport::read_file(starts));
                  return std::count(std::istreambuf_iterator<char>(in), {}, '\n') >= kMessages + 1;
              },
              120000),
          "wrapper runs");
    std::filesystem::remove(state::zibery::perch_dir("b-psyche") / "ready");
    wrapper.wait(30000);

    std::vector<long long> t;
    std::istringstream in(testsupport::read_file(starts));
    for (long long ns; in >> ns;) t.push_back(ns);
    std::vector<double> per_message;
    for (std::size_t i = 2; i < t.size(); ++i) per_message.push_back((t[i] - t[i - 1]) / 1e6);

    const double wrapper_ms = median(per_message), bare_ms = median(bare);
    std::printf("%-58s %10s %10s %8s %6s\n", "figure", "zib", "baseline", "ratio", "goal");
    std::printf("%-58s %8.2fms %8.2fms %8.2f %6s\n",
                "4. wrapper per waiting message vs bare poll --once", wrapper_ms, bare_ms,
                wrapper_ms / bare_ms, "<=1.5");
    return 0;
}
