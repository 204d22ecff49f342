// Windows answers for platform::process_tree, read from a process snapshot.
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <algorithm>
#include <map>

#include "platform/process_tree.hpp"

namespace platform::process_tree {

namespace fs = std::filesystem;

namespace {

// FILETIME of the process's creation as one number; nothing when it cannot be opened.
std::optional<std::uint64_t> created_at(std::uint32_t pid) {
    HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (h == nullptr) return std::nullopt;
    FILETIME created, exited, kernel, user;
    const bool ok = ::GetProcessTimes(h, &created, &exited, &kernel, &user);
    ::CloseHandle(h);
    if (!ok) return std::nullopt;
    return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

}  // namespace

std::vector<std::uint32_t> descendants(std::uint32_t pid) {
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return {};
    std::multimap<std::uint32_t, std::uint32_t> children;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more;
         more = ::Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID != entry.th32ParentProcessID)
            children.emplace(entry.th32ParentProcessID, entry.th32ProcessID);
        entry.dwSize = sizeof entry;
    }
    ::CloseHandle(snapshot);

    // A recorded parent id is never updated: when the parent has ended, its id may have gone to
    // an unrelated process, which then seems to have children. A real child was created after
    // its parent.
    std::vector<std::uint32_t> found;
    std::vector<std::pair<std::uint32_t, std::uint64_t>> todo;
    if (const auto root = created_at(pid)) todo.emplace_back(pid, *root);
    while (!todo.empty()) {
        const auto [next, next_created] = todo.back();
        todo.pop_back();
        const auto [lo, hi] = children.equal_range(next);
        for (auto it = lo; it != hi; ++it) {
            if (it->second == pid ||
                std::find(found.begin(), found.end(), it->second) != found.end())
                continue;
            const auto created = created_at(it->second);
            if (!created || *created < next_created) continue;
            found.push_back(it->second);
            todo.emplace_back(it->second, *created);
        }
    }
    return found;
}

}  // namespace platform::process_tree
