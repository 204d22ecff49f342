// Folder watches through change notifications: one per folder, naming no entry.
#include <windows.h>

#include <map>

#include "platform/folder_watch.hpp"

namespace platform::folder_watch {
namespace {

// A folder made or removed is a change of a name too (a project's .claude folder).
constexpr DWORD kFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                          FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE;

std::int64_t ticks(const FILETIME& t) {
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) |
                                     t.dwLowDateTime);
}

}  // namespace

Stamp stamp(const std::filesystem::path& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return Stamp{};
    const auto size = static_cast<std::int64_t>(
        (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
    return Stamp{true, size, ticks(data.ftLastWriteTime), ticks(data.ftCreationTime), 0};
}

struct FolderWatch::Impl {
    int next_token = 1;
    std::map<int, HANDLE> handles;

    ~Impl() {
        // Closed with their own call, not CloseHandle.
        for (const auto& [token, h] : handles) ::FindCloseChangeNotification(h);
    }
};

FolderWatch::FolderWatch() : impl_(std::make_unique<Impl>()) {}
FolderWatch FolderWatch::signal_driven() { return FolderWatch(); }

FolderWatch FolderWatch::unavailable() {
    FolderWatch watch;
    watch.impl_.reset();
    return watch;
}

FolderWatch::~FolderWatch() = default;
FolderWatch::FolderWatch(FolderWatch&&) noexcept = default;
FolderWatch& FolderWatch::operator=(FolderWatch&&) noexcept = default;

bool FolderWatch::active() const { return impl_ != nullptr; }

std::optional<int> FolderWatch::add(const std::filesystem::path& folder,
                                    std::vector<std::string> /*names*/) {
    if (!active()) return std::nullopt;
    // A wait takes at most 64 handles, shared with the sockets' event and the stop request.
    if (impl_->handles.size() >= 32) return std::nullopt;
    const HANDLE h = ::FindFirstChangeNotificationW(folder.c_str(), FALSE, kFilter);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    const int token = impl_->next_token++;
    impl_->handles.emplace(token, h);
    return token;
}

void FolderWatch::remove(int token) {
    if (!active()) return;
    const auto at = impl_->handles.find(token);
    if (at == impl_->handles.end()) return;
    ::FindCloseChangeNotification(at->second);
    impl_->handles.erase(at);
}

bool FolderWatch::watching(int token) const { return active() && impl_->handles.contains(token); }

std::vector<wake::Waitable> FolderWatch::waitables() const {
    std::vector<wake::Waitable> out;
    if (!active()) return out;
    for (const auto& [token, h] : impl_->handles)
        out.push_back(wake::Waitable{reinterpret_cast<std::uintptr_t>(h)});
    return out;
}

std::vector<int> FolderWatch::take() {
    std::vector<int> fired;
    if (!active()) return fired;
    for (auto it = impl_->handles.begin(); it != impl_->handles.end();) {
        if (::WaitForSingleObject(it->second, 0) != WAIT_OBJECT_0) {
            ++it;
            continue;
        }
        fired.push_back(it->first);
        // Asks for the next change; one that fails (the folder went) ends the watch.
        if (!::FindNextChangeNotification(it->second)) {
            ::FindCloseChangeNotification(it->second);
            it = impl_->handles.erase(it);
            continue;
        }
        ++it;
    }
    return fired;
}

}  // namespace platform::folder_watch
