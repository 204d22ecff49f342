// File times from the file's attributes; NTFS keeps a creation time.
#ifdef _WIN32
#include <windows.h>

#include "platform/file_times.hpp"

namespace platform::file_times {

namespace {

// FILETIME counts 100 ns ticks since 1601-01-01; Unix time starts 11644473600 s later.
std::optional<std::chrono::system_clock::time_point> to_time_point(const FILETIME& t) {
    const std::uint64_t ticks = (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) |
                                static_cast<std::uint64_t>(t.dwLowDateTime);
    if (ticks == 0) return std::nullopt;
    using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
    const auto since_unix =
        Ticks(static_cast<std::int64_t>(ticks)) - std::chrono::seconds(11644473600LL);
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(since_unix));
}

}  // namespace

std::optional<FileTimes> read(const std::filesystem::path& path) {
    // The attributes of the file itself, a reparse point followed.
    const HANDLE file = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::nullopt;
    FILETIME created{}, modified{};
    const BOOL ok = ::GetFileTime(file, &created, nullptr, &modified);
    ::CloseHandle(file);
    if (!ok) return std::nullopt;
    return FileTimes{.created = to_time_point(created), .modified = to_time_point(modified)};
}

}  // namespace platform::file_times
#endif
