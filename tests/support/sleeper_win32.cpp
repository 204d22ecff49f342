// The Windows sleeper: the scriptable child (a copy named zib.exe), its process handle kept
// here so that its end can be awaited and told apart.
#include <windows.h>

#include <filesystem>
#include <stdexcept>

#include "base/path_text.hpp"
#include "platform/spawn.hpp"
#include "support/sleeper.hpp"
#include "support/test_support.hpp"
#include "support/win_start.hpp"

namespace testsupport {

namespace {

// The exit code of a sleeper the test itself ended: nothing else ends one with it.
constexpr UINT kEndedByTest = 0x5EEE;

}  // namespace

struct Sleeper::Impl {
    HANDLE process = nullptr;
    TempDir marks;
};

Sleeper::Sleeper(bool as_zib) : impl_(std::make_unique<Impl>()) {
    static const TempDir dir;
    static const fs::path zib_copy = [] {
        const fs::path copy = dir.path() / "zib.exe";
        fs::copy_file(built_program(TEST_CHILD_BINARY), copy, fs::copy_options::overwrite_existing);
        return copy;
    }();
    const fs::path program = as_zib ? zib_copy : built_program(TEST_CHILD_BINARY);
    const fs::path running = impl_->marks.path() / "running";
    std::wstring line = base::path_text::from_utf8(
                            platform::spawn::build_command_line(
                                base::path_text::to_utf8(program),
                                {"touch:" + base::path_text::to_utf8(running), "sleep:120000"}))
                            .wstring();
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!win::create_process(line, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, si, pi))
        throw std::runtime_error("cannot start the sleeper");
    ::CloseHandle(pi.hThread);
    impl_->process = pi.hProcess;
    pid_ = pi.dwProcessId;
    // A console child ended while it still starts can leave its console's host behind (Wine).
    eventually([&] { return fs::exists(running); }, 20000);
}

Sleeper::~Sleeper() {
    end();
    ::CloseHandle(impl_->process);
}

bool Sleeper::ended_by_request() {
    if (::WaitForSingleObject(impl_->process, 20000) != WAIT_OBJECT_0) return false;
    DWORD code = 0;
    return ::GetExitCodeProcess(impl_->process, &code) && code != kEndedByTest;
}

bool Sleeper::left_running() {
    if (::WaitForSingleObject(impl_->process, 0) != WAIT_TIMEOUT) return false;
    end();
    return true;
}

void Sleeper::end() {
    if (::WaitForSingleObject(impl_->process, 0) != WAIT_TIMEOUT) return;
    ::TerminateProcess(impl_->process, kEndedByTest);
    ::WaitForSingleObject(impl_->process, 60000);
}

}  // namespace testsupport
