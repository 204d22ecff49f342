// Windows children: handle inheritance limited to an explicit list, no console window, and
// break-away from the caller's job object where the child must outlive it.
#include "platform/spawn_win32.hpp"

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/utf8.hpp"
#include "platform/env.hpp"
#include "platform/spawn.hpp"
#include "platform/spawn_capture.hpp"

namespace platform::spawn {

namespace {

constexpr DWORD kStillActive = 259;
constexpr char kCreateFailed[] = "CreateProcessW failed";

std::wstring wide(std::string_view text) {
    const std::u16string u = base::utf8::to_utf16(text);
    return std::wstring(u.begin(), u.end());
}

// A NUL would end the command line or an environment entry early: the child would run with
// fewer arguments, or other variables, than asked for.
std::optional<std::string> invalid_text(std::string_view program,
                                        const std::vector<std::string>& args, const EnvPairs* env) {
    const auto nul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
    if (program.empty()) return "empty program name";
    if (nul(program)) return "program name holds a NUL byte";
    for (const auto& arg : args)
        if (nul(arg)) return "argument holds a NUL byte";
    if (env != nullptr) {
        for (const auto& [name, value] : *env) {
            // "A=B" as a name would become the variable A. A leading "=" is Windows' own form
            // for the per-drive folders ("=C:"), which a snapshot of the environment carries.
            if (name.empty() || name.find('=', 1) != std::string::npos || nul(name))
                return "invalid environment variable name '" + name + "'";
            if (nul(value)) return "environment value of " + name + " holds a NUL byte";
        }
    }
    return std::nullopt;
}

// Reads the pipe to its end in 4096-byte chunks, then closes it.
void read_to_end(HANDLE pipe, CapturedStream& out) {
    char buf[4096];
    DWORD n = 0;
    while (::ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0) out.append({buf, n});
    ::CloseHandle(pipe);
}

std::int32_t exit_code_of(HANDLE process) {
    DWORD code = 0;
    if (!::GetExitCodeProcess(process, &code) || code == kStillActive) return -1;
    return static_cast<std::int32_t>(code);
}

// A job that ends its processes when its last handle closes: held by the caller for as long
// as it waits, so that its death ends them too. A tied child may still start a detached
// process that asks to leave the job (as before the tie); a limited run's job keeps everything.
HANDLE kill_on_close_job(bool allow_breakaway) {
    HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
    if (job == nullptr) return nullptr;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (allow_breakaway) limits.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits,
                                   sizeof limits)) {
        ::CloseHandle(job);
        return nullptr;
    }
    return job;
}

std::expected<SpawnOutput, std::string> capture(
    const std::wstring& application, std::wstring command_line, const std::u16string& env_block,
    const wchar_t* cwd, DWORD flags, bool tie, std::size_t limit,
    const std::function<void(std::uint32_t)>& on_started = {}) {
    SECURITY_ATTRIBUTES sa{};
    sa.nLength = sizeof sa;
    sa.lpSecurityDescriptor = nullptr;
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

    HandleList inherit;
    if (auto failed = inherit.init({out_w, err_w})) {
        close_handles({out_r, out_w, err_r, err_w});
        return std::unexpected(*failed);
    }

    // The reader starts before the child, so a thread that cannot start leaves no child behind.
    CapturedStream out(limit), err(limit);
    std::thread reader;
    try {
        reader = std::thread([out_r, &out] { read_to_end(out_r, out); });
    } catch (const std::system_error&) {
        close_handles({out_r, out_w, err_r, err_w});
        return std::unexpected(std::string("reader thread failed to start"));
    }

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    // No standard input at all: a child that reads it gets an error at once.
    si.StartupInfo.hStdInput = INVALID_HANDLE_VALUE;
    si.StartupInfo.hStdOutput = out_w;
    si.StartupInfo.hStdError = err_w;
    si.lpAttributeList = inherit.get();

    std::wstring env(env_block.begin(), env_block.end());
    DWORD creation = flags | EXTENDED_STARTUPINFO_PRESENT;
    if (!env.empty()) creation |= CREATE_UNICODE_ENVIRONMENT;
    // Tied to our life: suspended until it is in the job, so nothing it starts escapes it.
    HANDLE job = tie ? kill_on_close_job(true) : nullptr;
    if (tie) creation |= CREATE_SUSPENDED;
    PROCESS_INFORMATION pi{};
    BOOL created =
        tie && job == nullptr
            ? FALSE
            : ::CreateProcessW(application.empty() ? nullptr : application.c_str(),
                               command_line.data(), nullptr, nullptr, TRUE, creation,
                               env.empty() ? nullptr : env.data(), cwd, &si.StartupInfo, &pi);
    if (created && tie) {
        if (::AssignProcessToJobObject(job, pi.hProcess)) {
            ::ResumeThread(pi.hThread);
        } else {
            ::TerminateProcess(pi.hProcess, 1);
            close_handles({pi.hProcess, pi.hThread});
            created = FALSE;
        }
    }
    if (created && on_started) on_started(static_cast<std::uint32_t>(pi.dwProcessId));
    // Only the child holds the write ends now, so each read end ends with the child (and with
    // whatever it passed them on to).
    close_handles({out_w, err_w});
    inherit.reset();
    read_to_end(err_r, err);
    reader.join();
    if (!created) {
        close_handles({job});
        return std::unexpected(std::string(kCreateFailed));
    }

    ::WaitForSingleObject(pi.hProcess, INFINITE);
    SpawnOutput output = captured_output(out, err, exit_code_of(pi.hProcess));
    close_handles({pi.hProcess, pi.hThread, job});
    return output;
}

}  // namespace

void close_handles(std::initializer_list<HANDLE> handles) {
    for (HANDLE h : handles)
        if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
}

std::optional<std::string> HandleList::init(std::vector<HANDLE> handles) {
    reset();
    handles_ = std::move(handles);
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    if (size == 0) return std::string("InitializeProcThreadAttributeList size probe failed");
    storage_.assign(size, 0);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size))
        return std::string("InitializeProcThreadAttributeList init failed");
    initialised_ = true;
    // The list keeps a pointer to the array: handles_ lives as long as the list.
    if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
        reset();
        return std::string("UpdateProcThreadAttribute failed");
    }
    return std::nullopt;
}

LPPROC_THREAD_ATTRIBUTE_LIST HandleList::get() {
    return initialised_ ? reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data()) : nullptr;
}

void HandleList::reset() {
    if (initialised_)
        ::DeleteProcThreadAttributeList(
            reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data()));
    initialised_ = false;
}

namespace {

// The extensions a name without one is tried with, in PATHEXT's order: those CreateProcessW
// runs by itself. Others (.bat, .cmd, scripts) would need a shell, which is never involved.
std::vector<std::string> executable_extensions() {
    std::vector<std::string> found;
    const std::string pathext = env::get("PATHEXT").value_or(".COM;.EXE");
    std::size_t begin = 0;
    for (;;) {
        const std::size_t end = pathext.find(';', begin);
        std::string ext = pathext.substr(begin, end == std::string::npos ? end : end - begin);
        for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if ((ext == ".com" || ext == ".exe") &&
            std::find(found.begin(), found.end(), ext) == found.end())
            found.push_back(ext);
        if (end == std::string::npos) break;
        begin = end + 1;
    }
    if (found.empty()) found = {".com", ".exe"};
    return found;
}

}  // namespace

std::optional<std::wstring> resolve_program(std::string_view program) {
    if (program.find_first_of("/\\:") != std::string_view::npos) return std::wstring();
    // Only the search path: CreateProcessW's own search would look in the current folder (a
    // project folder is outside input) and in this program's folder first.
    const std::string path = env::get("PATH").value_or("");
    const bool has_extension = program.find('.') != std::string_view::npos;
    const std::vector<std::string> names =
        has_extension ? std::vector<std::string>{""} : executable_extensions();
    std::size_t begin = 0;
    for (;;) {
        const std::size_t end = path.find(';', begin);
        std::string dir = path.substr(begin, end == std::string::npos ? end : end - begin);
        if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"')
            dir = dir.substr(1, dir.size() - 2);
        const std::filesystem::path folder(wide(dir));
        // A relative entry would be the current folder again.
        if (!dir.empty() && folder.is_absolute()) {
            for (const std::string& ext : names) {
                const std::filesystem::path candidate = folder / wide(std::string(program) + ext);
                std::error_code ec;
                if (std::filesystem::is_regular_file(candidate, ec)) return candidate.wstring();
            }
        }
        if (end == std::string::npos) return std::nullopt;
        begin = end + 1;
    }
}

std::expected<CreatedProcess, std::string> create_process(const CreateRequest& request) {
    if (auto bad = invalid_text(request.program, request.args, request.env))
        return std::unexpected(*bad);
    const auto application = resolve_program(request.program);
    if (!application) return std::unexpected(std::string(kCreateFailed));
    std::wstring command_line = wide(build_command_line(request.program, request.args));
    const std::u16string block =
        request.env != nullptr ? build_environment_block(*request.env) : std::u16string();
    std::wstring env(block.begin(), block.end());

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    HandleList inherit;
    const bool inherits = !request.inherit.empty();
    if (inherits) {
        if (auto failed = inherit.init(request.inherit)) return std::unexpected(*failed);
        si.lpAttributeList = inherit.get();
    }
    if (request.std_in || request.std_out || request.std_err) {
        si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        si.StartupInfo.hStdInput = request.std_in;
        si.StartupInfo.hStdOutput = request.std_out;
        si.StartupInfo.hStdError = request.std_err;
    }
    DWORD creation = request.flags;
    if (inherits) creation |= EXTENDED_STARTUPINFO_PRESENT;
    if (!env.empty()) creation |= CREATE_UNICODE_ENVIRONMENT;
    const wchar_t* app = application->empty() ? nullptr : application->c_str();

    PROCESS_INFORMATION pi{};
    auto attempt = [&](DWORD flags) {
        return ::CreateProcessW(app, command_line.data(), nullptr, nullptr, inherits ? TRUE : FALSE,
                                flags, env.empty() ? nullptr : env.data(), nullptr, &si.StartupInfo,
                                &pi);
    };
    BOOL created = attempt(creation);
    // A job that does not allow break-away refuses the flag: the child then stays in it.
    if (!created && request.breakaway_or_stay && (creation & CREATE_BREAKAWAY_FROM_JOB) != 0 &&
        ::GetLastError() == ERROR_ACCESS_DENIED)
        created = attempt(creation & ~static_cast<DWORD>(CREATE_BREAKAWAY_FROM_JOB));
    if (!created) return std::unexpected(std::string(kCreateFailed));
    return CreatedProcess{pi.hProcess, pi.hThread, pi.dwProcessId};
}

void terminate_pid(std::uint32_t pid) {
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return;
    if (pid == ::GetCurrentProcessId()) return;
    HANDLE h = ::OpenProcess(PROCESS_TERMINATE, FALSE, pid);
    if (h == nullptr) return;
    ::TerminateProcess(h, 1);
    ::CloseHandle(h);
}

void kill_pid(std::uint32_t pid) { terminate_pid(pid); }

Command no_window(Command command) {
    command.hide_window = true;
    return command;
}

std::expected<SpawnOutput, std::string> run_capture(const Command& command) {
    if (auto bad = invalid_text(command.program, command.args, nullptr))
        return std::unexpected(*bad);
    const auto application = resolve_program(command.program);
    if (!application) return std::unexpected("program not found on PATH: " + command.program);
    const std::wstring cwd = command.cwd ? command.cwd->wstring() : std::wstring();
    return capture(*application, wide(build_command_line(command.program, command.args)), {},
                   command.cwd ? cwd.c_str() : nullptr, command.hide_window ? CREATE_NO_WINDOW : 0,
                   false, command.output_limit);
}

std::expected<SpawnOutput, std::string> spawn_capture_no_inherit(
    std::string_view program, const std::vector<std::string>& args, const EnvPairs& env,
    const std::function<void(std::uint32_t)>& on_started) {
    if (auto bad = invalid_text(program, args, &env)) return std::unexpected(*bad);
    const auto application = resolve_program(program);
    if (!application) return std::unexpected(std::string(kCreateFailed));
    // Inside a job that refuses break-away this fails: a child left in the host's job would be
    // ended with it, and its empty output read as a real result.
    return capture(*application, wide(build_command_line(program, args)),
                   build_environment_block(env), nullptr,
                   CREATE_NO_WINDOW | CREATE_BREAKAWAY_FROM_JOB, true, kCaptureLimit, on_started);
}

std::optional<std::filesystem::path> find_program(std::string_view program) {
    if (program.empty() || program.find('\0') != std::string_view::npos) return std::nullopt;
    const auto application = resolve_program(program);
    if (!application) return std::nullopt;
    if (!application->empty()) return std::filesystem::path(*application);
    // A path is taken as given: it must name a file.
    const std::filesystem::path given(wide(program));
    std::error_code ec;
    if (!std::filesystem::is_regular_file(given, ec)) return std::nullopt;
    return given;
}

bool children_can_leave_job() {
    BOOL in_job = FALSE;
    if (!::IsProcessInJob(::GetCurrentProcess(), nullptr, &in_job) || !in_job) return true;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    // The job this process runs in (a null handle names it).
    if (!::QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &limits,
                                     sizeof limits, nullptr))
        return true;
    return (limits.BasicLimitInformation.LimitFlags &
            (JOB_OBJECT_LIMIT_BREAKAWAY_OK | JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK)) != 0;
}

std::expected<std::uint32_t, std::string> spawn_detached_no_inherit(
    std::string_view program, const std::vector<std::string>& args, const EnvPairs& env) {
    // No handle is inherited at all, the standard ones included: without standard handles of
    // its own a console child may be handed copies of the caller's (Wine does so), and would
    // keep a pipe that someone reads to its end open for as long as it runs. Its console is a
    // hidden one of its own.
    auto child = create_process({.program = program,
                                 .args = args,
                                 .env = &env,
                                 .std_in = INVALID_HANDLE_VALUE,
                                 .std_out = INVALID_HANDLE_VALUE,
                                 .std_err = INVALID_HANDLE_VALUE,
                                 .flags = CREATE_NO_WINDOW | CREATE_BREAKAWAY_FROM_JOB,
                                 .breakaway_or_stay = true});
    if (!child) return std::unexpected(child.error());
    close_handles({child->process, child->thread});
    return static_cast<std::uint32_t>(child->pid);
}

namespace {

// One end of a limited run's pipe, drained or fed on a thread of its own. Shared with that
// thread, which may outlive the run when something outside the child's job holds the pipe.
struct Stream {
    explicit Stream(std::size_t limit) : read(limit) {}
    HANDLE handle = nullptr;
    std::mutex mutex;
    std::string data;     // what a feeder writes
    CapturedStream read;  // what a drainer read
    std::promise<void> done;
};

void drain_stream(const std::shared_ptr<Stream>& s) {
    char buf[65536];
    DWORD n = 0;
    while (::ReadFile(s->handle, buf, sizeof buf, &n, nullptr) && n > 0) {
        const std::lock_guard lock(s->mutex);
        s->read.append({buf, n});
    }
    ::CloseHandle(s->handle);
    s->done.set_value();
}

void feed_stream(const std::shared_ptr<Stream>& s) {
    std::size_t written = 0;
    while (written < s->data.size()) {
        const DWORD chunk =
            static_cast<DWORD>(std::min<std::size_t>(s->data.size() - written, 1 << 20));
        DWORD n = 0;
        // A child that stops reading its input early is its own business.
        if (!::WriteFile(s->handle, s->data.data() + written, chunk, &n, nullptr)) break;
        written += n;
    }
    ::CloseHandle(s->handle);
    s->done.set_value();
}

// After the job was ended, output still held open by a process outside it is read this long
// at most.
constexpr auto kDrainAfterKill = std::chrono::seconds(2);

}  // namespace

std::expected<LimitedOutput, std::string> spawn_capture_limited(
    std::string_view program, const std::vector<std::string>& args, const EnvPairs& env,
    const LimitedRun& run) {
    using Clock = std::chrono::steady_clock;
    SECURITY_ATTRIBUTES sa{};
    sa.nLength = sizeof sa;
    sa.bInheritHandle = TRUE;
    HANDLE in_r = nullptr, in_w = nullptr, out_r = nullptr, out_w = nullptr, err_r = nullptr,
           err_w = nullptr;
    if (!::CreatePipe(&in_r, &in_w, &sa, 0))
        return std::unexpected(std::string("CreatePipe (stdin) failed"));
    if (!::CreatePipe(&out_r, &out_w, &sa, 0)) {
        close_handles({in_r, in_w});
        return std::unexpected(std::string("CreatePipe (stdout) failed"));
    }
    if (!::CreatePipe(&err_r, &err_w, &sa, 0)) {
        close_handles({in_r, in_w, out_r, out_w});
        return std::unexpected(std::string("CreatePipe (stderr) failed"));
    }
    for (HANDLE own : {in_w, out_r, err_r}) ::SetHandleInformation(own, HANDLE_FLAG_INHERIT, 0);

    // The child and everything it starts live in a job of their own, which ends them all at
    // once on expiry, and at the latest when its last handle closes.
    HANDLE job = kill_on_close_job(false);
    if (job == nullptr) {
        close_handles({job, in_r, in_w, out_r, out_w, err_r, err_w});
        return std::unexpected(std::string("CreateJobObject failed"));
    }

    const auto started = Clock::now();
    auto child =
        create_process({.program = program,
                        .args = args,
                        .env = &env,
                        .inherit = {in_r, out_w, err_w},
                        .std_in = in_r,
                        .std_out = out_w,
                        .std_err = err_w,
                        .flags = CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_BREAKAWAY_FROM_JOB,
                        .breakaway_or_stay = true});
    close_handles({in_r, out_w, err_w});
    if (!child) {
        close_handles({job, in_w, out_r, err_r});
        return std::unexpected(child.error());
    }
    // Suspended until it is in the job, so nothing it starts escapes the limit.
    if (!::AssignProcessToJobObject(job, child->process)) {
        ::TerminateProcess(child->process, 1);
        close_handles({child->process, child->thread, job, in_w, out_r, err_r});
        return std::unexpected(std::string("AssignProcessToJobObject failed"));
    }
    ::ResumeThread(child->thread);

    auto out = std::make_shared<Stream>(run.output_limit);
    auto err = std::make_shared<Stream>(run.output_limit);
    auto in = std::make_shared<Stream>(0);
    out->handle = out_r;
    err->handle = err_r;
    in->handle = in_w;
    in->data = run.std_in;
    const std::shared_ptr<Stream> streams[] = {out, err, in};
    std::vector<std::future<void>> done;
    std::vector<std::thread> threads;
    try {
        for (const auto& stream : streams) {
            done.push_back(stream->done.get_future());
            threads.emplace_back(stream == in ? feed_stream : drain_stream, stream);
        }
    } catch (const std::system_error&) {
        ::TerminateJobObject(job, 1);
        for (std::size_t k = threads.size(); k < std::size(streams); ++k)
            ::CloseHandle(streams[k]->handle);
        for (auto& t : threads) t.join();
        close_handles({child->process, child->thread, job});
        return std::unexpected(std::string("reader thread failed to start"));
    }

    bool timed_out = false, stopped = false;
    auto deadline = started + run.time_limit;
    auto end_job = [&] {
        ::TerminateJobObject(job, 1);
        timed_out = true;
        deadline = Clock::now() + kDrainAfterKill;
    };
    const auto left_ms = [&] {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        return static_cast<DWORD>(std::clamp<long long>(left, 0, INFINITE - 1));
    };
    HANDLE waited[2] = {child->process, nullptr};
    DWORD count = 1;
    if (run.stop) waited[count++] = reinterpret_cast<HANDLE>(run.stop->native);
    const DWORD woke = ::WaitForMultipleObjects(count, waited, FALSE, left_ms());
    if (woke != WAIT_OBJECT_0) {
        end_job();
        // Not the limit: the caller asked the run to end.
        if (woke == WAIT_OBJECT_0 + 1) {
            timed_out = false;
            stopped = true;
        }
    } else {
        // The run ends with the child: what it left running (and holding its outputs) goes
        // with it; what the child wrote is in the pipes already.
        ::TerminateJobObject(job, 1);
        deadline = Clock::now() + kDrainAfterKill;
    }
    for (std::size_t k = 0; k < 2; ++k) done[k].wait_until(deadline);
    // A feeder still blocked holds only its own stream: it ends when the job's last process
    // closes the pipe, at the latest when the job's handle closes below.
    for (std::size_t k = 0; k < threads.size(); ++k) {
        if (done[k].wait_for(std::chrono::seconds(0)) == std::future_status::ready)
            threads[k].join();
        else
            threads[k].detach();
    }
    // A drainer still running (detached above) goes on with empty streams of its own.
    CapturedStream out_read(run.output_limit), err_read(run.output_limit);
    {
        const std::lock_guard lock(out->mutex);
        std::swap(out_read, out->read);
    }
    {
        const std::lock_guard lock(err->mutex);
        std::swap(err_read, err->read);
    }
    LimitedOutput result =
        limited_output(out_read, err_read, exit_code_of(child->process), timed_out, stopped);
    close_handles({child->process, child->thread, job});
    return result;
}

}  // namespace platform::spawn
