#include <windows.h>

#include <string>

#include "platform/self_exe.hpp"

namespace platform::self_exe {

std::optional<std::filesystem::path> path() {
    // Long paths do not fit MAX_PATH: grow until the name is not cut.
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return std::nullopt;
        if (n < buf.size()) {
            buf.resize(n);
            return std::filesystem::path(buf);
        }
        if (buf.size() >= 32768) return std::nullopt;
        buf.resize(buf.size() * 2);
    }
}

std::filesystem::path path_or_name() { return path().value_or("zib.exe"); }
}  // namespace platform::self_exe
