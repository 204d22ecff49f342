// Process identity on Windows: the image path and creation time of an opened process.
#include <windows.h>

#include <climits>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/process_identity.hpp"
#include "platform/self_exe.hpp"

namespace platform::process_identity {

namespace {

namespace fs = std::filesystem;

// Owns one handle opened on `pid` and closes it on destruction; copying is deleted so the handle
// is closed exactly once. `get()` is null when the process could not be opened, and `running()`
// then reads false.
class ProcessHandle {
  public:
    explicit ProcessHandle(std::uint32_t pid)
        : h_(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid)) {
        // When the open that includes SYNCHRONIZE is refused, a query-only handle is tried
        // instead, and `running()` then reads the exit code because it cannot wait. Any other
        // failure leaves `h_` null.
        if (h_ == nullptr && ::GetLastError() == ERROR_ACCESS_DENIED) {
            h_ = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
            can_wait_ = false;
        }
    }
    ~ProcessHandle() {
        if (h_ != nullptr) ::CloseHandle(h_);
    }
    ProcessHandle(const ProcessHandle&) = delete;
    ProcessHandle& operator=(const ProcessHandle&) = delete;
    HANDLE get() const { return h_; }
    // Still running. An ended process stays openable while anyone holds a handle to it.
    bool running() const {
        if (h_ == nullptr) return false;
        // A zero-timeout wait returns at once: WAIT_TIMEOUT means the process has not yet
        // signalled its end.
        if (can_wait_) return ::WaitForSingleObject(h_, 0) == WAIT_TIMEOUT;
        DWORD code = 0;
        return ::GetExitCodeProcess(h_, &code) && code == STILL_ACTIVE;
    }

  private:
    HANDLE h_;
    bool can_wait_ = true;
};

// Starts at MAX_PATH wide characters and doubles on ERROR_INSUFFICIENT_BUFFER: 260, 520, ...,
// 16640, then a last try at 33280, after which it gives up. On success `n` holds the written
// length without the NUL, so the resize trims the buffer to the path.
std::optional<fs::path> image_path(HANDLE process) {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = static_cast<DWORD>(buf.size());
        if (::QueryFullProcessImageNameW(process, 0, buf.data(), &n)) {
            buf.resize(n);
            return fs::path(buf);
        }
        if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || buf.size() >= 32768)
            return std::nullopt;
        buf.resize(buf.size() * 2);
    }
}

// File names on Windows compare without regard to case.
bool named_zib(const fs::path& image) {
    // Only the final component is compared, with ASCII letters lowered, so "C:\\bin\\ZIB.EXE"
    // matches; other characters are left as they are.
    std::wstring name = image.filename().wstring();
    for (auto& c : name)
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    return name == L"zib.exe";
}

// A name match is enough. Otherwise the image must be the same file as this program's own
// executable, and any error from either lookup reads as false.
bool runs_our_program(HANDLE process) {
    const auto image = image_path(process);
    if (!image) return false;
    if (named_zib(*image)) return true;
    const auto self = platform::self_exe::path();
    if (!self) return false;
    std::error_code ec;
    return fs::equivalent(*image, *self, ec) && !ec;
}

// 100-nanosecond intervals from 1601 to 1970.
constexpr std::int64_t kUnixEpochAsFiletime = 116444736000000000LL;

// Joins the two 32-bit halves into one count of 100-nanosecond steps since 1601.
std::uint64_t as_number(const FILETIME& time) {
    ULARGE_INTEGER t;
    t.LowPart = time.dwLowDateTime;
    t.HighPart = time.dwHighDateTime;
    return t.QuadPart;
}

std::optional<std::uint64_t> creation_time(HANDLE process) {
    FILETIME created, exited, kernel, user;
    if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) return std::nullopt;
    return as_number(created);
}

std::optional<std::int64_t> creation_epoch(HANDLE process) {
    const auto created = creation_time(process);
    if (!created) return std::nullopt;
    // Example: a creation time of 116444736000000000 + 50000000 gives (50000000) / 10000000 = 5,
    // the sixth second after 1970.
    return (static_cast<std::int64_t>(*created) - kUnixEpochAsFiletime) / 10000000LL;
}

}  // namespace

std::optional<std::int64_t> process_start_epoch(std::uint32_t pid) {
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return std::nullopt;
    const ProcessHandle process(pid);
    if (process.get() == nullptr) return std::nullopt;
    return creation_epoch(process.get());
}

// Unlike process_start_epoch, this requires the process to be running, so an ended process that is
// still openable yields no token.
std::optional<std::uint64_t> start_token(std::uint32_t pid) {
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return std::nullopt;
    const ProcessHandle process(pid);
    if (!process.running()) return std::nullopt;
    return creation_time(process.get());
}

std::uint64_t own_start_token() {
    // A function-local static, filled on the first call and kept for the process's life; 0 when
    // GetProcessTimes fails.
    static const std::uint64_t token = creation_time(::GetCurrentProcess()).value_or(0);
    return token;
}

bool is_same_process(std::uint32_t pid, std::uint64_t token) {
    // Token 0 never matches, and an ended pid gives no token, so both cases read false.
    return token != 0 && start_token(pid) == token;
}

// Same 100-nanosecond FILETIME scale as creation_time, so it compares directly with start tokens.
std::uint64_t start_clock_now() {
    FILETIME now;
    ::GetSystemTimeAsFileTime(&now);
    return as_number(now);
}

bool is_zib_process(std::uint32_t pid, std::optional<std::int64_t> started_not_after_epoch) {
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
    // One handle for every question, so they are all asked of the same process even if the
    // id is reused meanwhile.
    const ProcessHandle process(pid);
    if (!process.running() || !runs_our_program(process.get())) return false;
    if (started_not_after_epoch) {
        const auto started = creation_epoch(process.get());
        // One second of slack: a record epoch of 1000 accepts a start at 1001 but rejects one at
        // 1002.
        if (!started || *started > *started_not_after_epoch + 1) return false;
    }
    // The process may have ended while we looked; a dead pid is never ours.
    return process.running();
}

}  // namespace platform::process_identity
