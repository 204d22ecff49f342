#pragma once
// The Windows process-creation core behind platform::spawn and platform::handoff. Internal to
// their _win32 files.
#include <windows.h>

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/spawn.hpp"

namespace platform::spawn {

// Closes each handle that is not null or INVALID_HANDLE_VALUE.
void close_handles(std::initializer_list<HANDLE> handles);

// A PROC_THREAD_ATTRIBUTE_HANDLE_LIST naming exactly the handles a child may inherit.
class HandleList {
  public:
    HandleList() = default;
    ~HandleList() { reset(); }
    HandleList(const HandleList&) = delete;
    HandleList& operator=(const HandleList&) = delete;
    // Fails with one of the fixed texts of the three attribute-list calls.
    std::optional<std::string> init(std::vector<HANDLE> handles);
    LPPROC_THREAD_ATTRIBUTE_LIST get();
    void reset();

  private:
    std::vector<HANDLE> handles_;
    std::vector<unsigned char> storage_;
    bool initialised_ = false;
};

// The application name to hand CreateProcessW for `program`: empty for a path, which is taken
// as given; for a bare name the first matching file in an absolute folder of PATH, searched as
// Windows searches: a name with an extension as it is, one without it with each extension of
// PATHEXT in turn (only .com and .exe, which start without a shell), never bare (npm puts a
// shell script named plain `claude` beside claude.exe); nothing when no such file exists.
std::optional<std::wstring> resolve_program(std::string_view program);

struct CreateRequest {
    std::string_view program;
    const std::vector<std::string>& args;
    const EnvPairs* env = nullptr;     // null or empty: the caller's environment
    std::vector<HANDLE> inherit = {};  // the only handles passed on; empty: none at all
    HANDLE std_in = nullptr;           // standard handles, set when any of the three is
    HANDLE std_out = nullptr;
    HANDLE std_err = nullptr;
    DWORD flags = 0;
    // With CREATE_BREAKAWAY_FROM_JOB in `flags`: when the caller's job refuses break-away, try
    // once more without it, so the child stays in the job instead of not starting.
    bool breakaway_or_stay = false;
};

struct CreatedProcess {
    HANDLE process = nullptr;
    HANDLE thread = nullptr;
    DWORD pid = 0;
};

// CreateProcessW for `request`; the caller closes both handles. Fails on a NUL in a text, an
// invalid environment name, a program not found, or a refusal of the system.
std::expected<CreatedProcess, std::string> create_process(const CreateRequest& request);

}  // namespace platform::spawn
