// Windows children: handle inheritance limited to the two output pipes, no console window,
// break-away from the caller's job object.
#include <windows.h>

#include <climits>
#include <system_error>
#include <thread>

#include "common/win_spawn.hpp"

namespace common::win_spawn {

namespace {

constexpr DWORD kNoWindow = 0x08000000;            // CREATE_NO_WINDOW
constexpr DWORD kBreakawayFromJob = 0x01000000;    // CREATE_BREAKAWAY_FROM_JOB
constexpr DWORD kExtendedStartup = 0x00080000;     // EXTENDED_STARTUPINFO_PRESENT
constexpr DWORD kUnicodeEnvironment = 0x00000400;  // CREATE_UNICODE_ENVIRONMENT
// The value GetExitCodeProcess reports while a process has not yet ended.
constexpr DWORD kStillActive = 259;

// wchar_t is 16 bits on Windows, so each UTF-16 unit is copied across unchanged.
std::wstring wide(std::string_view text) {
    const std::u16string u = to_utf16(text);
    return std::wstring(u.begin(), u.end());
}

// Null and INVALID_HANDLE_VALUE entries are skipped, so an early return can pass handles that were
// never created.
void close_handles(std::initializer_list<HANDLE> handles) {
    for (HANDLE h : handles)
        if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
}

// Reads the pipe to its end in 4096-byte chunks, then closes it.
void read_to_end(HANDLE pipe, std::string& out) {
    char buf[4096];
    DWORD n = 0;
    while (::ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
    ::CloseHandle(pipe);
}

// Runs one child with its stdout and stderr going to fresh pipes, collects both and the exit code,
// and blocks until the child ends. An empty env_block passes no environment, so the child gets the
// caller's; a null cwd keeps the caller's directory.
std::expected<SpawnOutput, std::string> capture(std::wstring command_line,
                                                const std::u16string& env_block, const wchar_t* cwd,
                                                DWORD flags) {
    SECURITY_ATTRIBUTES sa{};
    sa.nLength = sizeof sa;
    sa.lpSecurityDescriptor = nullptr;
    // Both pipe ends start inheritable; each read end is then made non-inheritable so only the
    // write ends can reach the child.
    sa.bInheritHandle = TRUE;

    HANDLE out_r = nullptr, out_w = nullptr;
    if (!::CreatePipe(&out_r, &out_w, &sa, 0))
        return std::unexpected(std::string("CreatePipe (stdout) failed"));
    ::SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
    HANDLE err_r = nullptr, err_w = nullptr;
    if (!::CreatePipe(&err_r, &err_w, &sa, 0)) {
        close_handles({out_r, out_w});
        return std::unexpected(std::string("CreatePipe (stderr) failed"));
    }
    ::SetHandleInformation(err_r, HANDLE_FLAG_INHERIT, 0);

    // The first call, made with no list, is only a probe for the buffer size; its own failure is
    // expected, so only a zero size counts as an error.
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    if (size == 0) {
        close_handles({out_r, out_w, err_r, err_w});
        return std::unexpected(std::string("InitializeProcThreadAttributeList size probe failed"));
    }
    std::vector<unsigned char> storage(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) {
        close_handles({out_r, out_w, err_r, err_w});
        return std::unexpected(std::string("InitializeProcThreadAttributeList init failed"));
    }
    // With this handle list the child inherits exactly the two write ends, even though
    // CreateProcessW is told to inherit handles, so no other inheritable handle of this process
    // reaches it.
    HANDLE inherit[2] = {out_w, err_w};
    if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                     sizeof inherit, nullptr, nullptr)) {
        ::DeleteProcThreadAttributeList(list);
        close_handles({out_r, out_w, err_r, err_w});
        return std::unexpected(std::string("UpdateProcThreadAttribute failed"));
    }

    // The reader starts before the child, so a thread that cannot start leaves no child behind.
    SpawnOutput output;
    std::thread reader;
    try {
        // stdout is drained on this thread while the calling thread drains stderr; reading one
        // after the other could stall once the child fills the pipe that is not being read.
        reader = std::thread([out_r, &output] { read_to_end(out_r, output.std_out); });
    } catch (const std::system_error&) {
        ::DeleteProcThreadAttributeList(list);
        close_handles({out_r, out_w, err_r, err_w});
        return std::unexpected(std::string("reader thread failed to start"));
    }

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = INVALID_HANDLE_VALUE;
    si.StartupInfo.hStdOutput = out_w;
    si.StartupInfo.hStdError = err_w;
    si.lpAttributeList = list;

    std::wstring env(env_block.begin(), env_block.end());
    DWORD creation = flags | kExtendedStartup;
    if (!env.empty()) creation |= kUnicodeEnvironment;
    PROCESS_INFORMATION pi{};
    const BOOL created =
        ::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, creation,
                         env.empty() ? nullptr : env.data(), cwd, &si.StartupInfo, &pi);
    // Only the child holds the write ends now, so each read end ends with the child.
    close_handles({out_w, err_w});
    ::DeleteProcThreadAttributeList(list);
    // This returns once every holder of err_w has closed it: when the child exits, or at once when
    // CreateProcessW failed and no holder is left.
    std::string err_text;
    read_to_end(err_r, err_text);
    reader.join();
    // The failure is reported only after both pipes are drained and the reader is joined, so no
    // thread outlives this call.
    if (!created) return std::unexpected(std::string("CreateProcessW failed"));
    output.std_err = std::move(err_text);

    ::WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    // An exit code that cannot be read comes back as -1.
    if (!::GetExitCodeProcess(pi.hProcess, &code) || code == kStillActive)
        output.exit_code = -1;
    else
        output.exit_code = static_cast<std::int32_t>(code);
    close_handles({pi.hProcess, pi.hThread});
    return output;
}

}  // namespace

void terminate_pid(std::uint32_t pid) {
    // Pid 0, pids that do not fit an int, and this process's own pid are never terminated; a pid
    // that cannot be opened is ignored.
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return;
    if (pid == ::GetCurrentProcessId()) return;
    HANDLE h = ::OpenProcess(PROCESS_TERMINATE, FALSE, pid);
    if (h == nullptr) return;
    ::TerminateProcess(h, 1);
    ::CloseHandle(h);
}

Command no_window(Command command) {
    command.hide_window = true;
    return command;
}

std::expected<SpawnOutput, std::string> run_capture(const Command& command) {
    // The string lives through the whole call, so the c_str pointer handed to capture stays valid.
    const std::wstring cwd = command.cwd ? command.cwd->wstring() : std::wstring();
    // Here the child inherits the caller's environment and job object; only hide_window adds
    // CREATE_NO_WINDOW.
    return capture(wide(build_command_line(command.program, command.args)), {},
                   command.cwd ? cwd.c_str() : nullptr, command.hide_window ? kNoWindow : 0);
}

std::expected<SpawnOutput, std::string> spawn_capture_no_inherit(
    std::string_view program, const std::vector<std::string>& args, const EnvPairs& env) {
    // Unlike run_capture, the child's environment is only what env builds, and the child leaves
    // the caller's job object.
    return capture(wide(build_command_line(program, args)), build_environment_block(env), nullptr,
                   kNoWindow | kBreakawayFromJob);
}

std::expected<std::uint32_t, std::string> spawn_detached_no_inherit(
    std::string_view program, const std::vector<std::string>& args, const EnvPairs& env) {
    // Returns the pid without waiting. The process and thread handles are closed at once, so the
    // pid is all the caller keeps, for instance for terminate_pid.
    std::wstring command_line = wide(build_command_line(program, args));
    const std::u16string block = build_environment_block(env);
    std::wstring env_w(block.begin(), block.end());
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    DWORD creation = kNoWindow | kBreakawayFromJob | CREATE_NEW_PROCESS_GROUP;
    if (!env_w.empty()) creation |= kUnicodeEnvironment;
    // No handle is inherited at all; the child's console is a hidden one of its own.
    if (!::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, creation,
                          env_w.empty() ? nullptr : env_w.data(), nullptr, &si, &pi))
        return std::unexpected(std::string("CreateProcessW failed"));
    close_handles({pi.hProcess, pi.hThread});
    return static_cast<std::uint32_t>(pi.dwProcessId);
}

// Not built for Windows yet (it needs a job object to end the child's whole tree on expiry):
// says so instead of running a child that could hang the caller.
std::expected<LimitedOutput, std::string> spawn_capture_limited(std::string_view,
                                                                const std::vector<std::string>&,
                                                                const EnvPairs&,
                                                                const LimitedRun&) {
    return std::unexpected(std::string("time-limited runs are not available on Windows yet"));
}

}  // namespace common::win_spawn
