#pragma once
// Change notification on a few folders, so that a waiting loop learns of a change without
// looking: a wait includes the watch's waitables and ends once something in a watched folder
// was created, written, removed or renamed. Linux reports only the names asked for (inotify,
// or, once the user's inotify instances are spent, a directory notification whose signal
// makes the watch compare the named entries' stamps); Windows names nothing (a change
// notification per folder), so there any change in the folder counts and the caller checks
// what it cares about.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/wake.hpp"

namespace platform::folder_watch {

// What a look without notification compares: whether an entry is there, and its size and
// times. Two equal stamps mean that nothing was seen to change.
struct Stamp {
    bool exists = false;
    std::int64_t size = 0;
    std::int64_t modified = 0;  // in the system's own unit
    std::int64_t changed = 0;   // POSIX: the status change time; Windows: the creation time
    std::uint64_t file = 0;     // POSIX: the inode; Windows: nothing
    bool operator==(const Stamp&) const = default;
};

// The stamp of the entry at `path` (links followed); a missing entry's stamp says so.
Stamp stamp(const std::filesystem::path& path);

class FolderWatch {
  public:
    // Nothing watched yet. Inactive when the system gives no notification: every add then
    // fails, and the caller looks for itself.
    FolderWatch();
    // The kind a Linux process gets once the user's inotify instances are spent; elsewhere the
    // usual one.
    static FolderWatch signal_driven();
    // A watch that never notifies, as on a system without notification.
    static FolderWatch unavailable();
    ~FolderWatch();
    FolderWatch(FolderWatch&&) noexcept;
    FolderWatch& operator=(FolderWatch&&) noexcept;
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    bool active() const;
    // Watches `folder` for changes to the entries named `names` (any entry when empty). A token
    // for take(), or nothing when the folder cannot be watched (missing, not a folder, limits).
    std::optional<int> add(const std::filesystem::path& folder, std::vector<std::string> names);
    // Stops the watch of `token`.
    void remove(int token);
    // Whether `token` is still watched (false once its folder went, see take()).
    bool watching(int token) const;
    // What a wait includes: ready once a change is waiting to be taken.
    std::vector<wake::Waitable> waitables() const;
    // The tokens whose folders changed since the last call, without waiting; every token when
    // the system lost count of changes. A token whose folder was removed or moved is reported
    // once more and then dropped: add the folder again to go on watching it.
    std::vector<int> take();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::folder_watch
