// Windows answers for platform::process_tree, read from a process snapshot.
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>
#include <winternl.h>

#include <algorithm>
#include <map>

#include "base/utf8.hpp"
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

using QueryInformationProcess = LONG(NTAPI*)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);

// Where a process keeps its environment block: the process parameters' address in its PEB, and
// the block's address in the parameters (a layout fixed since Windows NT for each bitness).
#ifdef _WIN64
constexpr std::size_t kParametersInPeb = 0x20;
constexpr std::size_t kEnvironmentInParameters = 0x80;
#else
constexpr std::size_t kParametersInPeb = 0x10;
constexpr std::size_t kEnvironmentInParameters = 0x48;
#endif

// A process's environment block as it is now, at most 1 MiB; nothing when it cannot be read.
std::optional<std::u16string> environment_block(HANDLE process) {
    static const auto query = reinterpret_cast<QueryInformationProcess>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
    if (query == nullptr) return std::nullopt;
    PROCESS_BASIC_INFORMATION basic{};
    if (query(process, ProcessBasicInformation, &basic, sizeof basic, nullptr) != 0 ||
        basic.PebBaseAddress == nullptr)
        return std::nullopt;
    const auto read_pointer = [&](const void* at) -> const char* {
        const char* value = nullptr;
        SIZE_T got = 0;
        if (!::ReadProcessMemory(process, at, &value, sizeof value, &got) || got != sizeof value)
            return nullptr;
        return value;
    };
    const char* parameters =
        read_pointer(reinterpret_cast<const char*>(basic.PebBaseAddress) + kParametersInPeb);
    if (parameters == nullptr) return std::nullopt;
    const char* block = read_pointer(parameters + kEnvironmentInParameters);
    if (block == nullptr) return std::nullopt;
    // The block's length is not kept beside it: read what its memory region holds.
    MEMORY_BASIC_INFORMATION region{};
    if (::VirtualQueryEx(process, block, &region, sizeof region) == 0) return std::nullopt;
    const auto offset = static_cast<SIZE_T>(block - static_cast<const char*>(region.BaseAddress));
    if (offset >= region.RegionSize) return std::nullopt;
    const SIZE_T size = std::min<SIZE_T>(region.RegionSize - offset, SIZE_T{1} << 20) & ~SIZE_T{1};
    std::u16string text(size / 2, u'\0');
    SIZE_T got = 0;
    if (!::ReadProcessMemory(process, block, text.data(), size, &got) && got == 0)
        return std::nullopt;
    text.resize(got / 2);
    return text;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether the block holds name=value, the name compared as Windows does (without regard to
// ASCII letter case).
bool block_holds(std::u16string_view block, std::string_view name, std::string_view value) {
    while (!block.empty()) {
        const auto nul = block.find(u'\0');
        const std::u16string_view item = block.substr(0, nul);
        if (item.empty()) break;
        const std::string entry = base::utf8::from_utf16_lossy(item);
        // A leading "=" belongs to the name (Windows' per-drive folders, "=C:").
        const auto eq = entry.find('=', 1);
        if (eq != std::string::npos && eq == name.size() && entry.substr(eq + 1) == value &&
            std::equal(name.begin(), name.end(), entry.begin(),
                       [](char a, char b) { return ascii_lower(a) == ascii_lower(b); }))
            return true;
        if (nul == std::u16string_view::npos) break;
        block.remove_prefix(nul + 1);
    }
    return false;
}

}  // namespace

std::vector<std::uint32_t> with_environment(std::string_view name, std::string_view value) {
    std::vector<std::uint32_t> found;
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return found;
    const DWORD self = ::GetCurrentProcessId();
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more;
         more = ::Process32NextW(snapshot, &entry)) {
        const DWORD pid = entry.th32ProcessID;
        entry.dwSize = sizeof entry;
        if (pid == 0 || pid == self) continue;
        HANDLE process = ::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
        if (process == nullptr) continue;
        const auto block = environment_block(process);
        ::CloseHandle(process);
        if (block && block_holds(*block, name, value)) found.push_back(pid);
    }
    ::CloseHandle(snapshot);
    return found;
}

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
