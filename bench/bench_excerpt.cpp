// The summariser's excerpt (the newest 256 KiB of a Self's transcript) against the size of the
// transcript: time and peak memory of one run, each in a process of its own, beside a process
// that does nothing. Goal: the peak stays that of the idle process whatever the transcript's
// size, and a transcript whose newest lines fill the excerpt takes no longer to cut than a
// small one.
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "live/wrapper/echo_commune.hpp"
#include "platform/local_time.hpp"
#include "support/test_support.hpp"

namespace {

namespace ec = live::wrapper::echo_commune;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kLast = 1713600000;

std::string turn(const std::string& type, const nlohmann::json& content) {
    return nlohmann::json{{"type", type},
                          {"timestamp", *platform::local_time::format_utc_iso(kLast + 60)},
                          {"message", {{"content", content}}}}
               .dump() +
           "\n";
}

// A session's worth of lines: what the user typed, a tool result, what the model said.
std::string session_chunk() {
    const std::string typed = turn("user", std::string(300, 'u'));
    const std::string tool = turn(
        "user",
        nlohmann::json::array({{{"type", "tool_result"}, {"content", std::string(4000, 't')}}}));
    const std::string said = turn(
        "assistant", nlohmann::json::array({{{"type", "text"}, {"text", std::string(600, 'a')}}}));
    return typed + tool + said;
}

void fill(const fs::path& path, std::uint64_t bytes, const std::string& chunk,
          const std::string& tail = "") {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (std::uint64_t n = 0; n < bytes; n += chunk.size()) out << chunk;
    out << tail;
}

struct Figure {
    double seconds = 0;
    long peak_kib = 0;
};

// Runs `work` in a child of its own; its time and peak resident memory.
Figure in_child(const std::function<void()>& work) {
    const auto t0 = Clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        work();
        ::_exit(0);
    }
    int status = 0;
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    return {std::chrono::duration<double>(Clock::now() - t0).count(), usage.ru_maxrss};
}

}  // namespace

int main() {
    testsupport::TempDir dir;
    const fs::path transcript = dir.path() / "t.jsonl";
    const fs::path excerpt = dir.path() / "excerpt.jsonl";
    const auto cut = [&] {
        (void)ec::extract_excerpt(transcript, excerpt, kLast, ec::kMaxExcerptBytes);
    };

    const Figure idle = in_child([] {});
    fmt::print("summariser excerpt (newest {} KiB), each run in a process of its own\n",
               ec::kMaxExcerptBytes / 1024);
    fmt::print("  {:<44} {:>9} {:>11}\n", "transcript", "seconds", "peak KiB");
    fmt::print("  {:<44} {:>9.3f} {:>11}\n", "(a process that does nothing)", idle.seconds,
               idle.peak_kib);
    for (const std::uint64_t mib : {1, 256, 1024}) {
        fill(transcript, mib << 20, session_chunk());
        const Figure f = in_child(cut);
        fmt::print("  {:<44} {:>9.3f} {:>11}\n", fmt::format("{} MiB of turns", mib), f.seconds,
                   f.peak_kib);
    }
    // One turn of 512 MiB (a pasted file), then a few ordinary ones.
    {
        std::ofstream out(transcript, std::ios::binary | std::ios::trunc);
        out << turn("user", std::string(512u << 20, 'p')) << session_chunk() << session_chunk();
    }
    const Figure one = in_child(cut);
    fmt::print("  {:<44} {:>9.3f} {:>11}\n", "one 512 MiB turn, then a few", one.seconds,
               one.peak_kib);
    // Nothing to keep but at the very start: the whole file is read, still in bounded memory.
    fill(transcript, 1024u << 20,
         turn("user", nlohmann::json::array(
                          {{{"type", "tool_result"}, {"content", std::string(4000, 't')}}})));
    {
        // The one kept turn goes first: rewrite the file with it in front.
        const fs::path with_head = dir.path() / "h.jsonl";
        {
            std::ofstream out(with_head, std::ios::binary);
            out << turn("user", "the only words") << std::ifstream(transcript).rdbuf();
        }
        fs::rename(with_head, transcript);
    }
    const Figure scan = in_child(cut);
    fmt::print("  {:<44} {:>9.3f} {:>11}\n", "1 GiB of tool results, one turn at the start",
               scan.seconds, scan.peak_kib);
    return 0;
}
