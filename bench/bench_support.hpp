#pragma once
// What the whole-process benchmarks share: timing, medians, their settings and a setup that
// failed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The median time of `runs` calls of `f` (given the run's number).
template <typename F>
double median_ms(int runs, F&& f) {
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = Clock::now();
        f(i);
        t.push_back(ms_since(t0));
    }
    return median(t);
}

// Ends the benchmark when what it needs could not be set up.
inline void check(bool ok, const std::string& what) {
    if (!ok) {
        std::fprintf(stderr, "benchmark setup failed: %s\n", what.c_str());
        std::exit(1);
    }
}

// A number from the environment (a setting that shortens a run), else `fallback`.
inline long env_number(const char* name, long fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atol(v) : fallback;
}

}  // namespace bench
