// Reading the markers of a psyche's answer, on the wrapper's only thread: an answer full of
// openings that never close, 1 MiB against 256 KiB. A reading that grows with the square of
// the answer gives 16; one that grows with the answer gives 4. Goal: at most 5.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "live/wrapper/claude.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::string unclosed(std::size_t bytes) {
    std::string text;
    while (text.size() < bytes) text += "<zib:a>";
    return text + "<zib:reply>ok</zib:reply>";
}

// Median milliseconds of parsing `text`, which must give exactly one marker.
double median_ms(const std::string& text) {
    std::vector<double> times;
    for (int i = 0; i < 9; ++i) {
        const auto t0 = Clock::now();
        const auto markers = live::wrapper::claude::parse_markers(text);
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (markers.size() != 1) {
            std::fprintf(stderr, "benchmark setup failed: %zu markers\n", markers.size());
            std::exit(1);
        }
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main() {
    const double small = median_ms(unclosed(256 * 1024));
    const double large = median_ms(unclosed(1024 * 1024));
    std::printf(
        "parse_markers, unclosed openings: 256 KiB %.2f ms, 1 MiB %.2f ms, ratio %.2f "
        "(goal <= 5)\n",
        small, large, large / std::max(small, 1e-3));
    return 0;
}
