// Files through Windows handles: wide paths, and opened so that a reader never stands in the
// way of a writer that replaces or removes the file.
#include <fcntl.h>
#include <fmt/format.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/file_io.hpp"
#include "platform/file_io_descriptor.hpp"
#include "platform/this_process.hpp"

namespace platform::file_io {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

class Handle {
  public:
    explicit Handle(HANDLE h) : h_(h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle& operator=(Handle&& other) noexcept {
        std::swap(h_, other.h_);
        return *this;
    }
    ~Handle() {
        if (valid()) ::CloseHandle(h_);
    }
    bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
    HANDLE get() const { return h_; }
    // Closes now; false (with the error left in GetLastError) when closing failed.
    bool close() {
        const HANDLE h = h_;
        h_ = INVALID_HANDLE_VALUE;
        return ::CloseHandle(h) != 0;
    }

  private:
    HANDLE h_;
};

Handle open_for_reading(const std::filesystem::path& path) {
    return Handle(::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
}

// Why `path` could not be opened. A folder refuses to open as a file with "access denied":
// it reads as on POSIX.
std::string open_error(const std::filesystem::path& path) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_ACCESS_DENIED) {
        const DWORD attrs = ::GetFileAttributesW(path.c_str());
        if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0)
            return std::generic_category().message(EISDIR);
    }
    return platform::this_process::error_text(err);
}

// Reads until end of file, at most `limit` bytes (more means failure for the caller).
std::expected<std::string, std::string> read_handle(HANDLE h, std::size_t limit) {
    std::string out;
    char buf[65536];
    for (;;) {
        const std::size_t room = limit == SIZE_MAX ? sizeof buf : limit + 1 - out.size();
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(sizeof buf, room));
        DWORD got = 0;
        if (!::ReadFile(h, buf, want, &got, nullptr)) {
            if (::GetLastError() == ERROR_BROKEN_PIPE) return out;
            return std::unexpected(platform::this_process::last_error_text());
        }
        if (got == 0) return out;
        out.append(buf, got);
        if (out.size() > limit) return out;
    }
}

// Renames the file behind `h` (opened with DELETE access) over `target` with POSIX semantics:
// the name moves at once even while readers hold the old file open, as on POSIX. Needs
// Windows 10 1607 or later on NTFS; false (the caller falls back to MoveFileExW) elsewhere.
bool posix_rename(HANDLE h, const std::filesystem::path& target) {
    // FILE_RENAME_INFO as FileRenameInfoEx reads it, spelled out: older headers lack the flags.
    struct RenameInfoEx {
        DWORD flags;
        HANDLE root;
        DWORD name_bytes;
        WCHAR name[1];
    };
    constexpr DWORD kReplaceIfExists = 0x1, kPosixSemantics = 0x2;
    constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
    std::error_code ec;
    const std::wstring full = std::filesystem::absolute(target, ec).native();
    if (ec) return false;
    const std::size_t name_bytes = full.size() * sizeof(WCHAR);
    std::vector<unsigned char> buf(offsetof(RenameInfoEx, name) + name_bytes + sizeof(WCHAR));
    auto* info = reinterpret_cast<RenameInfoEx*>(buf.data());
    info->flags = kReplaceIfExists | kPosixSemantics;
    info->root = nullptr;
    info->name_bytes = static_cast<DWORD>(name_bytes);
    std::memcpy(info->name, full.c_str(), name_bytes);
    return ::SetFileInformationByHandle(h, kFileRenameInfoEx, info,
                                        static_cast<DWORD>(buf.size())) != 0;
}

}  // namespace

namespace descriptor {

std::optional<std::string> read_as_bytes(int fd) {
    if (::_setmode(fd, _O_BINARY) == -1) return std::string(std::strerror(errno));
    return std::nullopt;
}

long read_some(int fd, char* buf, std::size_t size) {
    return ::_read(fd, buf, static_cast<unsigned>(std::min<std::size_t>(size, 1U << 30)));
}

}  // namespace descriptor

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
    Handle h = open_for_reading(path);
    if (!h.valid()) return std::unexpected(open_error(path));
    return read_handle(h.get(), SIZE_MAX);
}

namespace {

constexpr const char* kLink = "a symbolic link";

bool is_reparse_point(DWORD attributes) {
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// The bytes behind `h` when it is a regular file of at most `max_bytes`; with `refuse_links`,
// a handle opened on a link itself (FILE_FLAG_OPEN_REPARSE_POINT) is refused.
std::expected<std::string, std::string> read_opened(const Handle& h, std::size_t max_bytes,
                                                    bool refuse_links) {
    // Pipes and character devices (NUL, CON) are not files; the type is asked of the handle.
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileType(h.get()) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h.get(), &info))
        return std::unexpected(std::string("not a regular file"));
    if (refuse_links && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return std::unexpected(std::string(kLink));
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return std::unexpected(std::string("not a regular file"));
    const std::string too_large = fmt::format("larger than {} bytes", max_bytes);
    const std::uint64_t size =
        (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (size > max_bytes) return std::unexpected(too_large);
    // The file may grow after the size was read: read no more than one byte past the limit.
    auto text = read_handle(h.get(), max_bytes);
    if (text && text->size() > max_bytes) return std::unexpected(too_large);
    return text;
}

}  // namespace

std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path,
                                                          std::size_t max_bytes, Links links) {
    const bool refuse = links == Links::Refuse;
    Handle h(::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | (refuse ? FILE_FLAG_OPEN_REPARSE_POINT : 0),
                           nullptr));
    if (!h.valid()) return std::unexpected(open_error(path));
    return read_opened(h, max_bytes, refuse);
}

std::expected<std::string, std::string> read_regular_file_below(
    const std::filesystem::path& root, const std::filesystem::path& relative,
    std::size_t max_bytes) {
    const auto plain = [](const std::filesystem::path& part) {
        return !part.empty() && part != "." && part != ".." && !part.has_root_path();
    };
    if (relative.empty() || relative.has_root_path() ||
        !std::all_of(relative.begin(), relative.end(), plain))
        return std::unexpected(std::string("not a path below the folder"));
    // Each folder on the way is asked before the file is opened: Windows has no openat.
    std::filesystem::path at = root;
    for (auto it = relative.begin(); std::next(it) != relative.end(); ++it) {
        at /= *it;
        if (is_reparse_point(::GetFileAttributesW(at.c_str())))
            return std::unexpected(std::string(kLink));
    }
    return read_regular_file(root / relative, max_bytes, Links::Refuse);
}

std::expected<void, std::string> append_file(const std::filesystem::path& path,
                                             std::string_view text, Links links, bool own_line) {
    const bool refuse = links == Links::Refuse;
    // FILE_APPEND_DATA without FILE_WRITE_DATA: every write lands at the end, as O_APPEND.
    Handle h(::CreateFileW(
        path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE | (own_line ? GENERIC_READ : 0), kShareAll,
        nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | (refuse ? FILE_FLAG_OPEN_REPARSE_POINT : 0),
        nullptr));
    if (!h.valid()) return std::unexpected(open_error(path));
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileType(h.get()) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h.get(), &info))
        return std::unexpected(std::string("not a regular file"));
    if (refuse && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return std::unexpected(std::string(kLink));
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return std::unexpected(std::string("not a regular file"));
    std::string joined;
    const std::uint64_t size =
        (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (own_line && size > 0) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>((size - 1) & 0xFFFFFFFFu);
        at.OffsetHigh = static_cast<DWORD>((size - 1) >> 32);
        char last = '\n';
        DWORD got = 0;
        if (::ReadFile(h.get(), &last, 1, &got, &at) && got == 1 && last != '\n') {
            joined = "\n";
            joined += text;
            text = joined;
        }
    }
    std::size_t done = 0;
    while (done < text.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 1 << 30));
        DWORD wrote = 0;
        if (!::WriteFile(h.get(), text.data() + done, chunk, &wrote, nullptr))
            return std::unexpected(platform::this_process::last_error_text());
        done += wrote;
    }
    return {};
}

std::expected<void, std::string> empty_file(const std::filesystem::path& path) {
    Handle h(::CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.valid()) return std::unexpected(open_error(path));
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileType(h.get()) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h.get(), &info))
        return std::unexpected(std::string("not a regular file"));
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return std::unexpected(std::string(kLink));
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return std::unexpected(std::string("not a regular file"));
    if ((info.nFileSizeHigh != 0 || info.nFileSizeLow != 0) && !::SetEndOfFile(h.get()))
        return std::unexpected(platform::this_process::last_error_text());
    return {};
}

namespace detail {

std::expected<void, std::string> write_then_rename(const std::filesystem::path& target, Durable,
                                                   std::string_view text,
                                                   std::optional<std::filesystem::perms>) {
    std::filesystem::path tmp;
    Handle h(INVALID_HANDLE_VALUE);
    // A name left behind by a crashed writer whose pid is ours again is skipped, not fatal.
    for (int attempt = 0; attempt < 10000; ++attempt) {
        tmp = temp_beside(target);
        h = Handle(::CreateFileW(tmp.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
        if (h.valid()) break;
        const DWORD err = ::GetLastError();
        if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) break;
    }
    if (!h.valid()) return std::unexpected(platform::this_process::last_error_text());
    const auto fail = [&](std::string err) -> std::expected<void, std::string> {
        ::DeleteFileW(tmp.c_str());
        return std::unexpected(std::move(err));
    };
    std::size_t done = 0;
    while (done < text.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 1 << 30));
        DWORD wrote = 0;
        if (!::WriteFile(h.get(), text.data() + done, chunk, &wrote, nullptr)) {
            std::string err = platform::this_process::last_error_text();
            h.close();
            return fail(std::move(err));
        }
        done += wrote;
    }
    // The content reaches the disk before the name does. A folder cannot be synced here; the
    // rename fallback below writes through.
    if (!::FlushFileBuffers(h.get())) {
        std::string err = platform::this_process::last_error_text();
        h.close();
        return fail(std::move(err));
    }
    if (posix_rename(h.get(), target)) {
        h.close();
        return {};
    }
    if (!h.close()) return fail(platform::this_process::last_error_text());
    // Without POSIX semantics any open handle on the target blocks the replacement, and so
    // does, always, a reader that did not share deletion: wait a little for it to let go.
    for (int attempt = 0;; ++attempt) {
        if (::MoveFileExW(tmp.c_str(), target.c_str(),
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return {};
        const DWORD err = ::GetLastError();
        const bool held = err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION ||
                          err == ERROR_LOCK_VIOLATION;
        if (!held || attempt >= 100) return fail(platform::this_process::error_text(err));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace detail

std::expected<void, std::string> flush_to_disk(const std::filesystem::path& path) {
    // FlushFileBuffers needs a handle with write access.
    Handle h(::CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) return std::unexpected(open_error(path));
    if (!::FlushFileBuffers(h.get()))
        return std::unexpected(platform::this_process::last_error_text());
    return {};
}

}  // namespace platform::file_io
