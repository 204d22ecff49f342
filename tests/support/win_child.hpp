#pragma once
// The scriptable Windows child (tests/tools/test_child_win32.cpp) and what its tests share.
#include <windows.h>

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/path_text.hpp"
#include "platform/process.hpp"
#include "state/perch_record.hpp"
#include "support/test_support.hpp"

namespace testsupport::win {

inline const std::string kChild = base::path_text::to_utf8(built_program(TEST_CHILD_BINARY));

inline std::filesystem::path path_of(const std::string& text) {
    return base::path_text::from_utf8(text);
}

// A copy of the child under another name (claude.exe, zib.exe, a folder with blanks ...).
inline std::filesystem::path copy_child(const std::filesystem::path& dir,
                                        const std::filesystem::path& name) {
    std::filesystem::create_directories(dir);
    const auto target = dir / name;
    std::filesystem::copy_file(path_of(kChild), target,
                               std::filesystem::copy_options::overwrite_existing);
    return target;
}

// The path as the UTF-8 text the spawn functions take.
inline std::string utf8(const std::filesystem::path& path) {
    return base::path_text::to_utf8(path);
}

// The first line of `text` read as a process id; 0 when it holds none.
inline std::uint32_t pid_in(const std::string& text) {
    std::uint32_t pid = 0;
    std::from_chars(text.data(), text.data() + text.size(), pid);
    return pid;
}

inline bool ends(std::uint32_t pid) {
    return eventually([pid] { return !platform::process::is_process_alive(pid); }, 20000);
}

// A handle on a process for its lifetime, so a test can wait for it or read its exit code.
class Process {
  public:
    explicit Process(std::uint32_t pid)
        : h_(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid)) {}
    ~Process() {
        if (h_ != nullptr) ::CloseHandle(h_);
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    bool valid() const { return h_ != nullptr; }
    // The exit code once it has ended (waiting up to 20 s), or nothing.
    std::optional<DWORD> exit_code() const {
        if (h_ == nullptr || ::WaitForSingleObject(h_, 20000) != WAIT_OBJECT_0) return std::nullopt;
        DWORD code = 0;
        if (!::GetExitCodeProcess(h_, &code)) return std::nullopt;
        return code;
    }

  private:
    HANDLE h_;
};

}  // namespace testsupport::win
