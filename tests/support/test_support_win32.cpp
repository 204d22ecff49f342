// Children and the environment on Windows: CreateProcessW with pipes that only the child
// inherits, a reader thread per output, the wide environment.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cwctype>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/path_text.hpp"
#include "base/utf8.hpp"
#include "platform/spawn.hpp"
#include "platform/stop_signals.hpp"
#include "support/test_platform.hpp"
#include "support/test_support.hpp"
#include "support/win_start.hpp"
#include "support/wine.hpp"

namespace testsupport {

namespace {

std::wstring wide(std::string_view text) {
    const std::u16string w = base::utf8::to_utf16(text);
    return {w.begin(), w.end()};
}

std::string narrow(std::wstring_view text) {
    return base::utf8::from_utf16_lossy(
        {reinterpret_cast<const char16_t*>(text.data()), text.size()});
}

// Names of environment variables compare without regard to case on Windows.
bool same_name(std::wstring_view a, std::wstring_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::towupper(a[i]) != std::towupper(b[i])) return false;
    return true;
}

// The caller's environment with the options' changes applied, as a CreateProcessW block.
std::wstring environment_block(const RunOptions& options) {
    std::wstring block;
    if (wchar_t* env = ::GetEnvironmentStringsW()) {
        for (const wchar_t* e = env; *e; e += std::wcslen(e) + 1) {
            const std::wstring_view entry(e);
            // "=C:=C:\dir" entries carry the current folder per drive: keep them.
            const auto eq = entry.find(L'=', 1);
            const std::wstring_view name = entry.substr(0, eq);
            bool overridden = false;
            for (const auto& [k, v] : options.env)
                overridden = overridden || same_name(name, wide(k));
            if (!overridden) block.append(entry).push_back(L'\0');
        }
        ::FreeEnvironmentStringsW(env);
    }
    for (const auto& [k, v] : options.env)
        if (v) block.append(wide(k + "=" + *v)).push_back(L'\0');
    block.push_back(L'\0');
    return block;
}

struct Pipe {
    HANDLE read = nullptr;
    HANDLE write = nullptr;
};

// A pipe whose `child_end` (read or write) the child can inherit; the other end stays ours.
Pipe make_pipe(bool child_reads) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    Pipe p;
    // As large as a Linux pipe, so a child blocks on its output where it would there.
    if (!::CreatePipe(&p.read, &p.write, &sa, 65536)) throw std::runtime_error("CreatePipe failed");
    ::SetHandleInformation(child_reads ? p.write : p.read, HANDLE_FLAG_INHERIT, 0);
    return p;
}

void close(HANDLE& h) {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    h = nullptr;
}

struct Started {
    HANDLE process = nullptr;
    DWORD pid = 0;
    HANDLE in = nullptr;  // our end of the child's standard input, or null
    HANDLE out = nullptr;
    HANDLE err = nullptr;
};

// Starts argv with the three standard handles and nothing else inherited. With `feed_stdin`
// the child reads a pipe whose write end is returned; else the null device.
Started start(const std::vector<std::string>& argv, const RunOptions& options, bool feed_stdin) {
    if (argv.empty()) throw std::runtime_error("no program");
    Pipe out = make_pipe(false), err = make_pipe(false);
    Pipe in{};
    HANDLE child_in = nullptr;
    if (feed_stdin) {
        in = make_pipe(true);
        child_in = in.read;
    } else {
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
        child_in = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                 OPEN_EXISTING, 0, nullptr);
    }
    HANDLE inherit[3] = {child_in, out.write, err.write};

    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> list_buf(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_buf.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size) ||
        !::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                     sizeof inherit, nullptr, nullptr))
        throw std::runtime_error("cannot limit the inherited handles");

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = child_in;
    si.StartupInfo.hStdOutput = out.write;
    si.StartupInfo.hStdError = err.write;
    si.lpAttributeList = list;

    std::wstring command = wide(platform::spawn::build_command_line(
        argv[0], std::vector<std::string>(argv.begin() + 1, argv.end())));
    std::wstring env = environment_block(options);
    const std::wstring cwd = options.cwd ? options.cwd->wstring() : std::wstring();
    PROCESS_INFORMATION pi{};
    const BOOL ok = win::create_process(
        command, TRUE, CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW,
        env.data(), options.cwd ? cwd.c_str() : nullptr, si.StartupInfo, pi);
    const DWORD create_error = ok ? 0 : ::GetLastError();
    ::DeleteProcThreadAttributeList(list);
    close(child_in);
    close(out.write);
    close(err.write);
    if (!ok) {
        close(in.write);
        close(out.read);
        close(err.read);
        throw std::runtime_error("CreateProcessW failed (error " + std::to_string(create_error) +
                                 ") for " + argv[0]);
    }
    ::CloseHandle(pi.hThread);
    return {pi.hProcess, pi.dwProcessId, in.write, out.read, err.read};
}

// Reads `h` to its end into `sink`, under `mu`, and tells `cv` about every piece; closes `h`.
void drain(HANDLE h, std::string& sink, bool& open, std::mutex& mu, std::condition_variable& cv) {
    char buf[65536];
    DWORD got = 0;
    while (::ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) {
        std::lock_guard lock(mu);
        sink.append(buf, got);
        cv.notify_all();
    }
    ::CloseHandle(h);
    std::lock_guard lock(mu);
    open = false;
    cv.notify_all();
}

int exit_code_of(HANDLE process) {
    DWORD code = 0;
    if (!::GetExitCodeProcess(process, &code)) return -1;
    return static_cast<int>(code);
}

}  // namespace

namespace win {

// Under load Wine now and then fails to start a program: the new process dies while Wine sets
// it up, before any of its own code ran, and CreateProcessW reports ERROR_INTERNAL_ERROR. The
// program is then started again, a few times at most, and the test's output says so. Only the
// tests' own starts do this; the program's are left as they are.
BOOL create_process(std::wstring& command, BOOL inherit, DWORD flags, void* environment,
                    const wchar_t* cwd, STARTUPINFOW& startup, PROCESS_INFORMATION& started) {
    constexpr int kAttempts = 5;
    for (int attempt = 1;; ++attempt) {
        if (::CreateProcessW(nullptr, command.data(), nullptr, nullptr, inherit, flags, environment,
                             cwd, &startup, &started))
            return TRUE;
        const DWORD error = ::GetLastError();
        if (error != ERROR_INTERNAL_ERROR || !under_wine() || attempt == kAttempts) {
            ::SetLastError(error);
            return FALSE;
        }
        std::fprintf(stderr,
                     "test support: Wine could not start %s (CreateProcessW error %lu), "
                     "starting it again (attempt %d of %d)\n",
                     narrow(command).c_str(), error, attempt + 1, kAttempts);
        std::fflush(stderr);
        ::Sleep(static_cast<DWORD>(250 * attempt));
    }
}

}  // namespace win

namespace os {

std::optional<std::string> get_env(const std::string& name) {
    const std::wstring w = wide(name);
    ::SetLastError(0);
    const DWORD n = ::GetEnvironmentVariableW(w.c_str(), nullptr, 0);
    if (n == 0) {
        if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
    }
    std::wstring value(n, L'\0');
    const DWORD len = ::GetEnvironmentVariableW(w.c_str(), value.data(), n);
    value.resize(len);
    return narrow(value);
}

void set_env(const std::string& name, const std::optional<std::string>& value) {
    const std::wstring w = wide(name);
    // The C library keeps a copy of its own; _wputenv_s updates it and the process's block,
    // but takes an empty value for a removal, so the block is set exactly afterwards.
    const std::wstring v = value ? wide(*value) : std::wstring();
    ::_wputenv_s(w.c_str(), v.c_str());
    ::SetEnvironmentVariableW(w.c_str(), value ? v.c_str() : nullptr);
}

void reload_tz() { ::_tzset(); }

std::vector<std::string> parent_probe() {
    return {base::path_text::to_utf8(built_program(TEST_CHILD_BINARY)), "parent"};
}

}  // namespace os

fs::path built_program(std::string_view linux_path) {
    std::string path(linux_path);
    if (path.empty() || path[0] != '/') return base::path_text::from_utf8(path);
    for (auto& c : path)
        if (c == '/') c = '\\';
    return base::path_text::from_utf8("Z:" + path);
}

std::string program_file(const std::string& name) { return name + ".exe"; }

fs::path install_program_as(const fs::path& program, const fs::path& dir, const std::string& name) {
    const fs::path entry = dir / base::path_text::from_utf8(name + ".exe");
    fs::copy_file(program, entry, fs::copy_options::overwrite_existing);
    // Beside it a shell script of the bare name, as npm installs one beside claude.exe: a
    // search for the program must pass it over.
    write_file(dir / base::path_text::from_utf8(name), "#!/bin/sh\nexit 127\n");
    return entry;
}

std::string path_with_first(const fs::path& dir) {
    const auto old = os::get_env("PATH");
    return base::path_text::to_utf8(dir) + ";" + old.value_or("");
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> file_identity(const fs::path& path) {
    HANDLE h =
        ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool ok = ::GetFileInformationByHandle(h, &info) != 0;
    ::CloseHandle(h);
    if (!ok) return std::nullopt;
    return std::pair<std::uint64_t, std::uint64_t>(
        info.dwVolumeSerialNumber,
        (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow);
}

std::optional<std::chrono::milliseconds> cpu_time(std::uint32_t pid) {
    HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (h == nullptr) return std::nullopt;
    FILETIME created, exited, kernel, user;
    const bool ok = ::GetProcessTimes(h, &created, &exited, &kernel, &user) != 0;
    ::CloseHandle(h);
    if (!ok) return std::nullopt;
    auto units = [](const FILETIME& t) {
        return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    // 100-nanosecond units.
    return std::chrono::milliseconds((units(kernel) + units(user)) / 10000);
}

bool runs_program(std::uint32_t pid, const fs::path& program) {
    HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (h == nullptr) return false;
    std::wstring image(32768, L'\0');
    DWORD n = static_cast<DWORD>(image.size());
    const bool ok = ::QueryFullProcessImageNameW(h, 0, image.data(), &n) != 0;
    ::CloseHandle(h);
    if (!ok) return false;
    image.resize(n);
    std::error_code ec;
    return fs::equivalent(fs::path(image), program, ec) && !ec;
}

std::string captured_stderr(const std::function<void()>& write) {
    TempDir dir;
    const auto path = dir.path() / "stderr";
    std::fflush(stderr);
    const int saved = ::_dup(2);
    const int fd =
        ::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
    ::_dup2(fd, 2);
    ::_close(fd);
    write();
    std::fflush(stderr);
    ::_dup2(saved, 2);
    ::_close(saved);
    return read_file(path);
}

bool process_gone(std::uint32_t pid) {
    HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (h == nullptr) return ::GetLastError() != ERROR_ACCESS_DENIED;
    const bool ended = ::WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
    ::CloseHandle(h);
    return ended;
}

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
    Started child = start(argv, options, true);
    RunResult result;
    std::mutex mu;
    std::condition_variable cv;
    bool out_open = true, err_open = true;
    std::thread out_reader(drain, child.out, std::ref(result.out), std::ref(out_open), std::ref(mu),
                           std::ref(cv));
    std::thread err_reader(drain, child.err, std::ref(result.err), std::ref(err_open), std::ref(mu),
                           std::ref(cv));
    std::size_t written = 0;
    while (written < options.stdin_text.size()) {
        DWORD n = 0;
        const auto chunk =
            static_cast<DWORD>(std::min<std::size_t>(options.stdin_text.size() - written, 65536));
        if (!::WriteFile(child.in, options.stdin_text.data() + written, chunk, &n, nullptr)) break;
        written += n;
    }
    close(child.in);
    out_reader.join();
    err_reader.join();
    ::WaitForSingleObject(child.process, INFINITE);
    result.exit_code = exit_code_of(child.process);
    ::CloseHandle(child.process);
    return result;
}

struct BackgroundProcess::Impl {
    HANDLE process = nullptr;
    std::mutex mu;
    std::condition_variable cv;
    std::string out_buf;
    std::string err_buf;
    bool out_open = true;
    bool err_open = true;
    std::thread out_reader;
    std::thread err_reader;
    std::optional<int> status;
    // Standard output is read only once someone asks for it, as on POSIX: a child nobody
    // reads blocks on a full pipe.
    HANDLE out_pipe = nullptr;
    std::once_flag out_started;

    void start_reading_output() {
        std::call_once(out_started, [this] {
            out_reader = std::thread(drain, out_pipe, std::ref(out_buf), std::ref(out_open),
                                     std::ref(mu), std::ref(cv));
        });
    }
};

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv,
                                     const RunOptions& options)
    : impl_(std::make_unique<Impl>()) {
    const bool feed = !options.stdin_text.empty();
    Started child = start(argv, options, feed);
    if (feed) {
        // Small enough for the pipe's buffer, as on POSIX.
        DWORD n = 0;
        ::WriteFile(child.in, options.stdin_text.data(),
                    static_cast<DWORD>(options.stdin_text.size()), &n, nullptr);
        close(child.in);
    }
    pid_ = static_cast<int>(child.pid);
    impl_->process = child.process;
    Impl& s = *impl_;
    s.out_pipe = child.out;
    s.err_reader = std::thread(drain, child.err, std::ref(s.err_buf), std::ref(s.err_open),
                               std::ref(s.mu), std::ref(s.cv));
}

BackgroundProcess::~BackgroundProcess() {
    if (!impl_->status) {
        ::TerminateProcess(impl_->process, 1);
        ::WaitForSingleObject(impl_->process, INFINITE);
    }
    ::CloseHandle(impl_->process);
    std::call_once(impl_->out_started, [this] { ::CloseHandle(impl_->out_pipe); });
    if (impl_->out_reader.joinable() || impl_->err_reader.joinable()) {
        // A grandchild may still hold an output pipe open: the readers end on their own, and
        // the state they write into is left to them.
        // (Standard output has no reader when nobody asked for it.)
        for (std::thread* reader : {&impl_->out_reader, &impl_->err_reader})
            if (reader->joinable()) reader->detach();
        static_cast<void>(impl_.release());
    }
}

std::optional<std::string> BackgroundProcess::read_line(int timeout_ms) {
    impl_->start_reading_output();
    std::unique_lock lock(impl_->mu);
    std::optional<std::string> line;
    impl_->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        const auto nl = impl_->out_buf.find('\n');
        if (nl != std::string::npos) {
            line = impl_->out_buf.substr(0, nl);
            impl_->out_buf.erase(0, nl + 1);
            return true;
        }
        return !impl_->out_open;
    });
    return line;
}

void BackgroundProcess::signal(int) { kill(); }

void BackgroundProcess::stop() {
    if (!impl_->status) platform::stop_signals::request_stop(static_cast<std::uint32_t>(pid_));
}

void BackgroundProcess::kill() {
    if (!impl_->status) ::TerminateProcess(impl_->process, 1);
}

std::optional<int> BackgroundProcess::wait(int timeout_ms) {
    if (!impl_->status) {
        if (::WaitForSingleObject(impl_->process, static_cast<DWORD>(timeout_ms)) != WAIT_OBJECT_0)
            return std::nullopt;
        impl_->status = exit_code_of(impl_->process);
        impl_->start_reading_output();
        // Its output ends once every holder of the pipes has closed them. A program it started
        // and left running (a poll under the Claude Code stand-in) may hold them on: what came
        // within ten seconds is kept, and the readers go on without holding up the test.
        std::unique_lock lock(impl_->mu);
        const bool ended = impl_->cv.wait_for(lock, std::chrono::seconds(10),
                                              [&] { return !impl_->out_open && !impl_->err_open; });
        lock.unlock();
        if (ended) {
            impl_->out_reader.join();
            impl_->err_reader.join();
        }
    }
    return impl_->status;
}

std::string BackgroundProcess::rest_of_output() {
    std::lock_guard lock(impl_->mu);
    std::string s = std::move(impl_->out_buf);
    impl_->out_buf.clear();
    return s;
}

std::string BackgroundProcess::err() {
    std::lock_guard lock(impl_->mu);
    return impl_->err_buf;
}

}  // namespace testsupport
