// Folder watches on Linux. inotify first: one instance per FolderWatch, one watch per folder,
// reporting names. A user has few inotify instances (128 by default), so a thousand polls
// cannot all have one: beyond that the older directory notification (dnotify) serves, which
// costs no instance but names nothing and speaks through a signal; its watch then compares
// the stamps of the entries each token names to tell which changed.
#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "platform/folder_watch.hpp"

namespace platform::folder_watch {
namespace {

// Everything that makes an entry appear, change, or go; and the folder itself going.
constexpr std::uint32_t kMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE |
                                IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_ONLYDIR;
// The same for a directory notification, which stays in place after each signal.
constexpr long kDirMask = DN_MODIFY | DN_CREATE | DN_DELETE | DN_RENAME | DN_ATTRIB | DN_MULTISHOT;

// The signal-driven watches of this process: the handler writes one byte into the pipe of
// each, so that the wait that includes it ends. A handful per process at most.
std::array<volatile sig_atomic_t, 8> g_signal_pipes = {-1, -1, -1, -1, -1, -1, -1, -1};

void on_folder_signal(int) {
    const int saved = errno;
    for (const auto& slot : g_signal_pipes) {
        const int fd = slot;
        // Non-blocking: a pipe that holds a byte already has a change to report.
        if (fd >= 0) {
            [[maybe_unused]] const auto n = ::write(fd, "", 1);
        }
    }
    errno = saved;
}

// Installs the handler of SIGIO, the signal a directory notification sends, once. It restarts
// the calls it interrupts, but a wait in poll(2) ends, as it should.
bool install_signal_handler() {
    static const bool installed = [] {
        struct sigaction sa {};
        sa.sa_handler = on_folder_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        return ::sigaction(SIGIO, &sa, nullptr) == 0;
    }();
    return installed;
}

struct Watcher {
    int token = 0;
    std::vector<std::string> names;  // empty: every entry

    bool wants(std::string_view name) const {
        return names.empty() || std::find(names.begin(), names.end(), name) != names.end();
    }
};

// A watch of the signal-driven kind: the folder held open, and what its names looked like.
struct SignalledWatch {
    std::filesystem::path folder;
    std::vector<std::string> names;
    wake::Handle folder_fd;
    std::vector<Stamp> stamps;
};

std::vector<Stamp> stamps_of(const std::filesystem::path& folder,
                             const std::vector<std::string>& names) {
    std::vector<Stamp> out;
    for (const std::string& name : names) out.push_back(stamp(folder / name));
    return out;
}

int fd_of(const wake::Handle& h) { return static_cast<int>(h.native()); }

}  // namespace

Stamp stamp(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Stamp{};
    const auto ns = [](const timespec& t) {
        return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
    };
    return Stamp{true, static_cast<std::int64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim),
                 static_cast<std::uint64_t>(st.st_ino)};
}

struct FolderWatch::Impl {
    wake::Handle inotify;
    int next_token = 1;
    std::map<int, std::vector<Watcher>> by_wd;  // one system watch may serve several tokens
    std::map<int, int> wd_of;                   // token -> wd

    // The signal-driven kind, when no inotify instance could be had.
    wake::Handle pipe_read, pipe_write;
    int slot = -1;
    std::map<int, SignalledWatch> signalled;

    bool use_signals() {
        int fds[2];
        if (!install_signal_handler() || ::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
        pipe_read = wake::Handle(static_cast<std::uintptr_t>(fds[0]));
        pipe_write = wake::Handle(static_cast<std::uintptr_t>(fds[1]));
        for (std::size_t i = 0; i < g_signal_pipes.size(); ++i) {
            if (g_signal_pipes[i] >= 0) continue;
            slot = static_cast<int>(i);
            g_signal_pipes[i] = fds[1];
            return true;
        }
        pipe_read.reset();
        pipe_write.reset();
        return false;
    }

    ~Impl() {
        if (slot >= 0) g_signal_pipes[static_cast<std::size_t>(slot)] = -1;
    }

    std::vector<int> take_signalled() {
        char buffer[64];
        bool signalled_since = false;
        while (::read(fd_of(pipe_read), buffer, sizeof buffer) > 0) signalled_since = true;
        std::vector<int> fired;
        if (!signalled_since) return fired;
        for (auto it = signalled.begin(); it != signalled.end();) {
            SignalledWatch& w = it->second;
            if (!stamp(w.folder).exists) {
                // The folder went: reported once more, then no longer watched.
                fired.push_back(it->first);
                it = signalled.erase(it);
                continue;
            }
            auto now = stamps_of(w.folder, w.names);
            if (w.names.empty() || now != w.stamps) fired.push_back(it->first);
            w.stamps = std::move(now);
            ++it;
        }
        return fired;
    }
};

FolderWatch::FolderWatch() : impl_(std::make_unique<Impl>()) {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd >= 0)
        impl_->inotify = wake::Handle(static_cast<std::uintptr_t>(fd));
    else
        impl_->use_signals();
}

FolderWatch FolderWatch::signal_driven() {
    FolderWatch watch = unavailable();
    watch.impl_->use_signals();
    return watch;
}

FolderWatch FolderWatch::unavailable() {
    FolderWatch watch;
    watch.impl_ = std::make_unique<Impl>();
    return watch;
}

FolderWatch::~FolderWatch() = default;
FolderWatch::FolderWatch(FolderWatch&&) noexcept = default;
FolderWatch& FolderWatch::operator=(FolderWatch&&) noexcept = default;

bool FolderWatch::active() const {
    return impl_ && (impl_->inotify.valid() || impl_->pipe_read.valid());
}

std::optional<int> FolderWatch::add(const std::filesystem::path& folder,
                                    std::vector<std::string> names) {
    if (!active()) return std::nullopt;
    if (impl_->inotify.valid()) {
        const int wd = ::inotify_add_watch(fd_of(impl_->inotify), folder.c_str(), kMask);
        if (wd < 0) return std::nullopt;
        const int token = impl_->next_token++;
        impl_->by_wd[wd].push_back(Watcher{token, std::move(names)});
        impl_->wd_of[token] = wd;
        return token;
    }
    wake::Handle dir(
        static_cast<std::uintptr_t>(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
    if (fd_of(dir) < 0) return std::nullopt;
    if (::fcntl(fd_of(dir), F_NOTIFY, kDirMask) != 0) return std::nullopt;
    const int token = impl_->next_token++;
    auto stamps = stamps_of(folder, names);
    impl_->signalled.emplace(
        token, SignalledWatch{folder, std::move(names), std::move(dir), std::move(stamps)});
    return token;
}

void FolderWatch::remove(int token) {
    if (!active()) return;
    // Closing the folder ends its notification.
    impl_->signalled.erase(token);
    const auto at = impl_->wd_of.find(token);
    if (at == impl_->wd_of.end()) return;
    const int wd = at->second;
    impl_->wd_of.erase(at);
    auto& list = impl_->by_wd[wd];
    std::erase_if(list, [&](const Watcher& w) { return w.token == token; });
    if (list.empty()) {
        impl_->by_wd.erase(wd);
        ::inotify_rm_watch(fd_of(impl_->inotify), wd);
    }
}

bool FolderWatch::watching(int token) const {
    return active() && (impl_->wd_of.contains(token) || impl_->signalled.contains(token));
}

std::vector<wake::Waitable> FolderWatch::waitables() const {
    if (!active()) return {};
    return {impl_->inotify.valid() ? impl_->inotify.waitable() : impl_->pipe_read.waitable()};
}

std::vector<int> FolderWatch::take() {
    if (!active()) return {};
    if (!impl_->inotify.valid()) return impl_->take_signalled();
    std::set<int> fired;
    alignas(inotify_event) char buffer[16384];
    const int fd = fd_of(impl_->inotify);
    while (true) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;  // EAGAIN: nothing more waiting
        for (ssize_t at = 0; at < got;) {
            inotify_event event;
            std::memcpy(&event, buffer + at, sizeof event);
            const std::string_view name =
                event.len ? std::string_view(buffer + at + sizeof event) : std::string_view();
            at += static_cast<ssize_t>(sizeof event + event.len);
            if (event.mask & IN_Q_OVERFLOW) {
                // Changes were lost: every watch may have missed one.
                for (const auto& [token, wd] : impl_->wd_of) fired.insert(token);
                continue;
            }
            const auto watchers = impl_->by_wd.find(event.wd);
            if (watchers == impl_->by_wd.end()) continue;
            if (event.mask & IN_IGNORED) {
                // The folder went (or was moved away): report its tokens one last time.
                for (const Watcher& w : watchers->second) {
                    fired.insert(w.token);
                    impl_->wd_of.erase(w.token);
                }
                impl_->by_wd.erase(watchers);
                continue;
            }
            for (const Watcher& w : watchers->second)
                if (name.empty() || w.wants(name)) fired.insert(w.token);
        }
    }
    return {fired.begin(), fired.end()};
}

}  // namespace platform::folder_watch
