#pragma once
// How the tests start a child on Windows.
#include <windows.h>

#include <string>

namespace testsupport::win {

// CreateProcessW of `command` (which it may change, as CreateProcessW does), started again when
// Wine failed to set the new process up under load, as the test's output then says. FALSE with
// the last error set when it could not be started.
BOOL create_process(std::wstring& command, BOOL inherit, DWORD flags, void* environment,
                    const wchar_t* cwd, STARTUPINFOW& startup, PROCESS_INFORMATION& started);

}  // namespace testsupport::win
