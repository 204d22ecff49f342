// A scriptable Windows child for process tests. Arguments are steps run in order:
//   out:N      write N bytes ('o') to stdout        err:N   write N bytes ('e') to stderr
//   lines:N    write N numbered lines to stdout ("o000001") and stderr ("e000001"), alternating
//              between the two every 512 lines (4 KiB)
//   print:TEXT write TEXT and LF to stdout          cat     copy stdin to stdout
//   env:NAME   print NAME's value (or "<unset>")
//   envcount   print the number of variables, without Windows' own "=C:" entries and those
//              Wine's loader adds to every process (WINE..., SystemDrive, SystemRoot)
//   envlike:NAME  print every variable whose name equals NAME without regard to case
//   stdin      print "stdin:" and what reading stdin gave ("eof", "error" or the bytes)
//   argv       print each remaining argument on its own line, bracketed, then stop
//   pid        print "pid=" and own pid             parent  print "parent=" get_parent_pid()
//   cwd        print the current folder             injob   print "injob:1" or "injob:0"
//   exit:N     exit with status N                   sleep:MS  sleep MS milliseconds
//   touch:PATH create PATH                          waitfile:PATH  wait (60 s at most) for PATH
//   tofile:PATH  send all later stdout output to PATH
//   job:allow|deny  put this process into a new job that allows break-away or refuses it
//   spawnpid:PATH  start a copy of this program that sleeps 300 s, write its pid to PATH
//   closedout  make stdout a pipe whose reader has closed (for a later "run")
//   run PROG ARGS     run PROG sharing the standard streams, exit with its status
//   detach PROG ARGS  start PROG detached, print its pid or "error:..." and stop
//   detachstay PROG ARGS  the same, then sleep 300 s
//   capture PROG ARGS run PROG captured, print "code=N", its stdout, or "error:..." and stop
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "platform/env.hpp"
#include "platform/handoff.hpp"
#include "platform/process.hpp"
#include "platform/spawn.hpp"
#include "state/perch_record.hpp"

namespace {

HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);

constexpr unsigned long kLinesPerWrite = 512;

std::wstring wide(const std::string& s) {
    const auto u = base::utf8::to_utf16(s);
    return std::wstring(u.begin(), u.end());
}

std::string narrow(const std::wstring& s) {
    return base::utf8::from_utf16_lossy(std::u16string(s.begin(), s.end()));
}

void write_all(HANDLE h, const std::string& s) {
    std::size_t done = 0;
    while (done < s.size()) {
        DWORD n = 0;
        if (!::WriteFile(h, s.data() + done, static_cast<DWORD>(s.size() - done), &n, nullptr))
            return;
        done += n;
    }
}

void say(const std::string& s) { write_all(out, s + "\n"); }

std::vector<std::string> utf8_args() {
    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.push_back(narrow(argv[i]));
    ::LocalFree(argv);
    return args;
}

std::vector<std::pair<std::string, std::string>> environment() {
    std::vector<std::pair<std::string, std::string>> env;
    wchar_t* block = ::GetEnvironmentStringsW();
    for (const wchar_t* p = block; *p != L'\0'; p += std::wcslen(p) + 1) {
        const std::string entry = narrow(p);
        const auto eq = entry.find('=', 1);
        env.emplace_back(entry.substr(0, eq), eq == std::string::npos ? "" : entry.substr(eq + 1));
    }
    ::FreeEnvironmentStringsW(block);
    return env;
}

void write_file(const std::string& path, const std::string& text) {
    HANDLE f = ::CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return;
    write_all(f, text);
    ::CloseHandle(f);
}

}  // namespace

int main() {
    const std::vector<std::string> args = utf8_args();
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        const auto colon = a.find(':');
        const std::string cmd = a.substr(0, colon);
        const std::string arg = colon == std::string::npos ? "" : a.substr(colon + 1);
        const std::vector<std::string> rest(args.begin() + static_cast<long>(i) + 1, args.end());
        if (cmd == "out") {
            write_all(out, std::string(std::stoul(arg), 'o'));
        } else if (cmd == "err") {
            write_all(::GetStdHandle(STD_ERROR_HANDLE), std::string(std::stoul(arg), 'e'));
        } else if (cmd == "lines") {
            // A write per block of lines, not per line: under Wine every write is a round trip
            // through its server, and 80000 of them took minutes on a busy machine.
            const unsigned long n = std::stoul(arg);
            char line[32];
            std::string out_block, err_block;
            for (unsigned long k = 1; k <= n; ++k) {
                std::snprintf(line, sizeof line, "o%06lu\n", k);
                out_block += line;
                line[0] = 'e';
                err_block += line;
                if (k % kLinesPerWrite == 0 || k == n) {
                    write_all(out, out_block);
                    write_all(::GetStdHandle(STD_ERROR_HANDLE), err_block);
                    out_block.clear();
                    err_block.clear();
                }
            }
        } else if (cmd == "print") {
            say(arg);
        } else if (cmd == "cat") {
            char buf[65536];
            DWORD n = 0;
            while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) &&
                   n > 0)
                write_all(out, std::string(buf, n));
        } else if (cmd == "env") {
            std::string value = "<unset>";
            for (const auto& [name, v] : environment())
                if (platform::env::names_equal(name, arg)) value = v;
            say(value);
        } else if (cmd == "envcount") {
            int n = 0;
            for (const auto& [name, v] : environment()) {
                const bool added = name.starts_with("=") || name.starts_with("WINE") ||
                                   name == "SystemDrive" || name == "SystemRoot";
                if (!added) ++n;
            }
            say(std::to_string(n));
        } else if (cmd == "envlike") {
            for (const auto& [name, v] : environment())
                if (platform::env::names_equal(name, arg)) say(name + "=" + v);
        } else if (cmd == "stdin") {
            char buf[256];
            DWORD n = 0;
            const BOOL ok =
                ::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr);
            say(std::string("stdin:") + (!ok ? "error" : n == 0 ? "eof" : std::string(buf, n)));
        } else if (cmd == "argv") {
            for (const auto& r : rest) say("[" + r + "]");
            return 0;
        } else if (cmd == "pid") {
            say("pid=" + std::to_string(::GetCurrentProcessId()));
        } else if (cmd == "parent") {
            const auto parent = platform::process::get_parent_pid();
            say("parent=" + (parent ? std::to_string(*parent) : std::string("none")));
        } else if (cmd == "cwd") {
            wchar_t buf[32768];
            const DWORD n = ::GetCurrentDirectoryW(32768, buf);
            say(narrow(std::wstring(buf, n)));
        } else if (cmd == "injob") {
            BOOL in = FALSE;
            ::IsProcessInJob(::GetCurrentProcess(), nullptr, &in);
            say(in ? "injob:1" : "injob:0");
        } else if (cmd == "exit") {
            return static_cast<int>(std::stoul(arg));
        } else if (cmd == "sleep") {
            ::Sleep(static_cast<DWORD>(std::stoul(arg)));
        } else if (cmd == "touch") {
            write_file(arg, "");
        } else if (cmd == "waitfile") {
            for (int k = 0; k < 6000; ++k) {
                if (::GetFileAttributesW(wide(arg).c_str()) != INVALID_FILE_ATTRIBUTES) break;
                ::Sleep(10);
            }
        } else if (cmd == "tofile") {
            out = ::CreateFileW(wide(arg).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        } else if (cmd == "job") {
            HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
            JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
            if (arg == "allow")
                limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_BREAKAWAY_OK;
            ::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits,
                                      sizeof limits);
            if (!::AssignProcessToJobObject(job, ::GetCurrentProcess())) {
                say("error:job");
                return 1;
            }
        } else if (cmd == "spawnpid") {
            wchar_t self[32768];
            ::GetModuleFileNameW(nullptr, self, 32768);
            std::wstring line = L"\"" + std::wstring(self) + L"\" sleep:300000";
            STARTUPINFOW si{};
            si.cb = sizeof si;
            PROCESS_INFORMATION pi{};
            if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                                  nullptr, nullptr, &si, &pi)) {
                say("error:spawnpid");
                return 1;
            }
            ::CloseHandle(pi.hProcess);
            ::CloseHandle(pi.hThread);
            write_file(arg, std::to_string(pi.dwProcessId));
        } else if (cmd == "closedout") {
            HANDLE reader = nullptr, writer = nullptr;
            if (!::CreatePipe(&reader, &writer, nullptr, 0)) {
                say("error:closedout");
                return 1;
            }
            ::CloseHandle(reader);
            ::SetStdHandle(STD_OUTPUT_HANDLE, writer);
        } else if (cmd == "run") {
            const auto code = platform::handoff::spawn_and_wait_inherit_stdio(
                rest.at(0), std::vector<std::string>(rest.begin() + 1, rest.end()), {});
            if (!code) {
                say("error:" + code.error());
                return 1;
            }
            return *code;
        } else if (cmd == "detach" || cmd == "detachstay") {
            const auto pid = platform::spawn::spawn_detached_no_inherit(
                rest.at(0), std::vector<std::string>(rest.begin() + 1, rest.end()), {});
            say(pid ? std::to_string(*pid) : "error:" + pid.error());
            // Stays, as a host whose tool command outlives it stays until it is ended.
            if (pid && cmd == "detachstay") ::Sleep(300000);
            return pid ? 0 : 1;
        } else if (cmd == "capture") {
            const auto r = platform::spawn::spawn_capture_no_inherit(
                rest.at(0), std::vector<std::string>(rest.begin() + 1, rest.end()), {});
            if (!r) {
                say("error:" + r.error());
                return 1;
            }
            say("code=" + std::to_string(r->exit_code));
            write_all(out, r->std_out);
            return 0;
        }
    }
    return 0;
}
