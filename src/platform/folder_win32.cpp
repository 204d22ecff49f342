// Listing and removal through FindFirstFileW and the "\\?\" form of the absolute path, which
// holds up to 32,767 UTF-16 units where the C runtime's listing stops at MAX_PATH.
#include <fmt/format.h>
#include <windows.h>

#include <string>

#include "platform/folder.hpp"
#include "platform/this_process.hpp"

namespace platform::folder {
namespace fs = std::filesystem;
namespace {

// `path` as an absolute "\\?\" name with backslashes; a name already in that form, or one
// GetFullPathNameW cannot complete, as it is.
std::wstring long_form(const fs::path& path) {
    std::wstring text = path.native();
    for (auto& c : text)
        if (c == L'/') c = L'\\';
    if (text.starts_with(L"\\\\?\\")) return text;
    const DWORD need = ::GetFullPathNameW(text.c_str(), 0, nullptr, nullptr);
    if (need == 0) return text;
    std::wstring full(need, L'\0');
    const DWORD got = ::GetFullPathNameW(text.c_str(), need, full.data(), nullptr);
    if (got == 0 || got >= need) return text;
    full.resize(got);
    if (full.starts_with(L"\\\\.\\")) return full;  // a device: no long form
    if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

std::wstring child_of(const std::wstring& folder, const wchar_t* name) {
    std::wstring out = folder;
    if (!out.ends_with(L'\\')) out += L'\\';
    return out + name;
}

bool dot_or_dot_dot(const wchar_t* name) {
    return (name[0] == L'.' && name[1] == 0) ||
           (name[0] == L'.' && name[1] == L'.' && name[2] == 0);
}

// Every entry of the folder named in long form; the system error code (0 when listed whole).
DWORD find_all(const std::wstring& folder, std::vector<WIN32_FIND_DATAW>& out) {
    WIN32_FIND_DATAW data;
    const HANDLE find = ::FindFirstFileExW(child_of(folder, L"*").c_str(), FindExInfoBasic, &data,
                                           FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) {
        const DWORD err = ::GetLastError();
        // No entry at all, not even "." (a drive's root folder when empty).
        return err == ERROR_FILE_NOT_FOUND ? 0 : err;
    }
    DWORD err = 0;
    do {
        if (!dot_or_dot_dot(data.cFileName)) out.push_back(data);
    } while (::FindNextFileW(find, &data));
    err = ::GetLastError();
    ::FindClose(find);
    return err == ERROR_NO_MORE_FILES ? 0 : err;
}

bool is_reparse(DWORD attrs) { return (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }
bool is_folder(DWORD attrs) { return (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0; }

std::string failure(const char* what, const fs::path& path, DWORD err) {
    return fmt::format("cannot {} {}: {}", what, path.string(),
                       platform::this_process::error_text(err));
}

// Removes the entry named in long form with everything below it; the system error code.
DWORD remove_long(const std::wstring& name) {
    const DWORD attrs = ::GetFileAttributesW(name.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
        const DWORD err = ::GetLastError();
        return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND ? 0 : err;
    }
    // A read-only file is removed all the same, as remove_all does.
    if ((attrs & FILE_ATTRIBUTE_READONLY) != 0)
        (void)::SetFileAttributesW(name.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
    if (!is_folder(attrs)) return ::DeleteFileW(name.c_str()) ? 0 : ::GetLastError();
    if (!is_reparse(attrs)) {
        std::vector<WIN32_FIND_DATAW> entries;
        if (const DWORD err = find_all(name, entries)) return err;
        for (const auto& entry : entries)
            if (const DWORD err = remove_long(child_of(name, entry.cFileName))) return err;
    }
    return ::RemoveDirectoryW(name.c_str()) ? 0 : ::GetLastError();
}

}  // namespace

std::expected<std::vector<Entry>, std::string> list(const fs::path& folder) {
    std::vector<WIN32_FIND_DATAW> found;
    if (const DWORD err = find_all(long_form(folder), found))
        return std::unexpected(failure("list", folder, err));
    std::vector<Entry> out;
    out.reserve(found.size());
    for (const auto& data : found)
        out.push_back(Entry{fs::path(data.cFileName), is_folder(data.dwFileAttributes),
                            is_reparse(data.dwFileAttributes)});
    return out;
}

std::expected<void, std::string> remove_tree(const fs::path& path) {
    if (const DWORD err = remove_long(long_form(path)))
        return std::unexpected(failure("remove", path, err));
    return {};
}

}  // namespace platform::folder
