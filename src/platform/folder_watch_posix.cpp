// Folder watches through inotify: one instance per FolderWatch, one watch per folder.
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

struct Watcher {
    int token = 0;
    std::vector<std::string> names;  // empty: every entry

    bool wants(std::string_view name) const {
        return names.empty() || std::find(names.begin(), names.end(), name) != names.end();
    }
};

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
    wake::Handle fd;
    int next_token = 1;
    std::map<int, std::vector<Watcher>> by_wd;  // one system watch may serve several tokens
    std::map<int, int> wd_of;                   // token -> wd
};

FolderWatch::FolderWatch() : impl_(std::make_unique<Impl>()) {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd >= 0) impl_->fd = wake::Handle(static_cast<std::uintptr_t>(fd));
}

FolderWatch FolderWatch::unavailable() {
    FolderWatch watch;
    watch.impl_->fd.reset();
    return watch;
}

FolderWatch::~FolderWatch() = default;
FolderWatch::FolderWatch(FolderWatch&&) noexcept = default;
FolderWatch& FolderWatch::operator=(FolderWatch&&) noexcept = default;

bool FolderWatch::active() const { return impl_ && impl_->fd.valid(); }

std::optional<int> FolderWatch::add(const std::filesystem::path& folder,
                                    std::vector<std::string> names) {
    if (!active()) return std::nullopt;
    const int wd = ::inotify_add_watch(static_cast<int>(impl_->fd.native()), folder.c_str(), kMask);
    if (wd < 0) return std::nullopt;
    const int token = impl_->next_token++;
    impl_->by_wd[wd].push_back(Watcher{token, std::move(names)});
    impl_->wd_of[token] = wd;
    return token;
}

void FolderWatch::remove(int token) {
    if (!active()) return;
    const auto at = impl_->wd_of.find(token);
    if (at == impl_->wd_of.end()) return;
    const int wd = at->second;
    impl_->wd_of.erase(at);
    auto& list = impl_->by_wd[wd];
    std::erase_if(list, [&](const Watcher& w) { return w.token == token; });
    if (list.empty()) {
        impl_->by_wd.erase(wd);
        ::inotify_rm_watch(static_cast<int>(impl_->fd.native()), wd);
    }
}

bool FolderWatch::watching(int token) const { return active() && impl_->wd_of.contains(token); }

std::vector<wake::Waitable> FolderWatch::waitables() const {
    if (!active()) return {};
    return {impl_->fd.waitable()};
}

std::vector<int> FolderWatch::take() {
    std::set<int> fired;
    if (!active()) return {};
    alignas(inotify_event) char buffer[16384];
    const int fd = static_cast<int>(impl_->fd.native());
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
