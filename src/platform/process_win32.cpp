// Windows answers to the process questions of platform::process: a process snapshot for the parent
// walk, an opened handle for liveness.
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <climits>
#include <string>
#include <unordered_map>

#include "base/utf8.hpp"
#include "platform/process.hpp"

namespace platform::process {

namespace {

// The snapshot's file-name field, cut at its first NUL, as UTF-8.
std::string exe_name(const PROCESSENTRY32W& entry) {
    std::u16string name;
    for (const wchar_t c : entry.szExeFile) {
        if (c == L'\0') break;
        name += static_cast<char16_t>(c);
    }
    return base::utf8::from_utf16_lossy(name);
}

}  // namespace

std::optional<std::uint32_t> get_parent_pid() {
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return std::nullopt;
    // Built afresh on each call: a process id that occurs twice keeps the later entry.
    std::unordered_map<std::uint32_t, ProcessEntry> table;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more;
         more = ::Process32NextW(snapshot, &entry)) {
        table[entry.th32ProcessID] = ProcessEntry{entry.th32ParentProcessID, exe_name(entry)};
        entry.dwSize = sizeof entry;
    }
    ::CloseHandle(snapshot);
    return walk_to_claude_ancestor(::GetCurrentProcessId(),
                                   [&table](std::uint32_t pid) -> std::optional<ProcessEntry> {
                                       const auto it = table.find(pid);
                                       if (it == table.end()) return std::nullopt;
                                       return it->second;
                                   });
}

std::optional<std::string> process_name(std::uint32_t pid) {
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return std::nullopt;
    std::optional<std::string> name;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more && !name;
         more = ::Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == pid) name = exe_name(entry);
        entry.dwSize = sizeof entry;
    }
    ::CloseHandle(snapshot);
    return name;
}

bool is_process_alive(std::uint32_t pid) {
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
    // A process that has ended can still be opened while anyone holds a handle to it (its
    // parent, usually): the open alone says nothing, the wait does.
    HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid);
    if (h != nullptr) {
        const bool running = ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
        ::CloseHandle(h);
        return running;
    }
    if (::GetLastError() != ERROR_ACCESS_DENIED) return false;  // no such process
    h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    // Refused even that: a protected process of the system, which no record names; a recorded
    // pid that now names one was handed out again.
    if (h == nullptr) return false;
    DWORD code = 0;
    const bool running = ::GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
    ::CloseHandle(h);
    return running;
}

bool has_ended(std::uint32_t pid) { return !is_process_alive(pid); }

}  // namespace platform::process
