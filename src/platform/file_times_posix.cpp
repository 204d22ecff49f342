// File times through statx, which reports a creation time where the file system keeps one.
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>

#include "platform/file_times.hpp"

namespace platform::file_times {

namespace {

std::chrono::system_clock::time_point to_time_point(const struct statx_timestamp& t) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
}

}  // namespace

std::optional<FileTimes> read(const std::filesystem::path& path) {
    struct statx st {};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &st) != 0)
        return std::nullopt;
    FileTimes times;
    if (st.stx_mask & STATX_BTIME) times.created = to_time_point(st.stx_btime);
    if (st.stx_mask & STATX_MTIME) times.modified = to_time_point(st.stx_mtime);
    return times;
}

}  // namespace platform::file_times
#endif
