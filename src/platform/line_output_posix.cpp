// Lines on standard output, POSIX: poll(2) for room, write(2) on descriptor 1, and on Linux a
// pipe's size and fill level to start a line only once it fits.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <thread>

#include "platform/line_output.hpp"

namespace platform::line_output {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kStdout = 1;
// A pipe holds its bytes in pages of this size, and a descriptor that polls writable takes a
// write of this much without blocking.
constexpr std::size_t kPage = 4096;
constexpr std::size_t kChunk = kPage;
// How long a line already begun may take to finish once a stop is requested.
constexpr milliseconds kFinishGrace{1000};
constexpr milliseconds kFirstWait{10};
constexpr milliseconds kLongestWait{200};

// Pages a line of `size` bytes may take in a pipe: its own, and the partly filled one it may
// start in.
std::size_t pages_for(std::size_t size) { return (size + kPage - 1) / kPage + 1; }

// Pages `queued` unread bytes may hold at most. A write never splits a line of less than a
// page across two pages, so every page but the two ends holds more than half a page.
std::size_t pages_holding(std::size_t queued) { return (queued + kPage / 2 - 1) / (kPage / 2) + 2; }

// The pipe's capacity, grown toward `need` bytes when it is smaller and the system allows.
std::optional<std::size_t> pipe_capacity(std::size_t need) {
#if defined(F_GETPIPE_SZ) && defined(F_SETPIPE_SZ)
    int cap = ::fcntl(kStdout, F_GETPIPE_SZ);
    if (cap <= 0) return std::nullopt;
    if (static_cast<std::size_t>(cap) < need && need <= (1u << 30)) {
        std::size_t want = static_cast<std::size_t>(cap);
        while (want < need) want *= 2;
        (void)::fcntl(kStdout, F_SETPIPE_SZ, static_cast<int>(want));
        cap = ::fcntl(kStdout, F_GETPIPE_SZ);
        if (cap <= 0) return std::nullopt;
    }
    return static_cast<std::size_t>(cap);
#else
    (void)need;
    return std::nullopt;
#endif
}

// Bytes the pipe holds unread, when the system tells.
std::optional<std::size_t> pipe_queued() {
    int queued = 0;
    if (::ioctl(kStdout, FIONREAD, &queued) != 0 || queued < 0) return std::nullopt;
    return static_cast<std::size_t>(queued);
}

bool writable_now() {
    pollfd p{kStdout, POLLOUT, 0};
    // An error or hang-up counts as writable: the write that follows says what it is.
    return ::poll(&p, 1, 0) > 0 && p.revents != 0;
}

}  // namespace

void sleep_until(Clock::time_point until) { std::this_thread::sleep_until(until); }

Outcome write_line(std::string_view line, const Wait& wait, const std::function<bool()>& stop) {
    std::fflush(stdout);
    struct stat st {};
    const bool is_file = ::fstat(kStdout, &st) == 0 && S_ISREG(st.st_mode);
    const bool is_pipe = !is_file && S_ISFIFO(st.st_mode);
    // A line that fits the pipe whole waits until there is room for all of it.
    std::optional<std::size_t> pages;
    if (is_pipe) {
        const std::size_t need = pages_for(line.size()) + pages_holding(0);
        if (const auto capacity = pipe_capacity(need * kPage)) pages = *capacity / kPage;
    }
    const bool whole =
        pages && pages_for(line.size()) + pages_holding(0) <= *pages && pipe_queued().has_value();

    std::size_t written = 0;
    auto pause = kFirstWait;
    std::optional<Clock::time_point> give_up;
    while (written < line.size()) {
        if (stop()) {
            if (written == 0) return Outcome::Stopped;
            if (!give_up) give_up = Clock::now() + kFinishGrace;
            if (Clock::now() >= *give_up) return Outcome::Torn;
        }
        const std::string_view rest = line.substr(written);
        std::size_t take = 0;
        if (is_file) {
            take = rest.size();  // a file never keeps a writer waiting for its reader
        } else if (whole && written == 0) {
            const auto queued = pipe_queued();
            if (queued && pages_holding(*queued) + pages_for(line.size()) <= *pages)
                take = rest.size();
        } else if (writable_now()) {
            take = std::min(rest.size(), kChunk);
        }
        if (take == 0) {
            wait(give_up ? std::min(*give_up, Clock::now() + pause) : Clock::now() + pause);
            pause = std::min(pause * 2, kLongestWait);
            continue;
        }
        const ssize_t n = ::write(kStdout, rest.data(), take);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            pause = kFirstWait;
            continue;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        return written == 0 ? Outcome::Failed : Outcome::Torn;
    }
    return Outcome::Written;
}

}  // namespace platform::line_output
