#include <fcntl.h>
#include <io.h>
#include <windows.h>  // CommandLineToArgvW too (shellapi.h)

#include <cstdio>
#include <string_view>

#include "base/utf8.hpp"
#include "platform/startup.hpp"

namespace platform::startup {

void prepare_standard_streams() {
    // No SIGPIPE here: a write to a closed pipe or socket already fails with an error.
    for (std::FILE* stream : {stdin, stdout, stderr}) ::_setmode(::_fileno(stream), _O_BINARY);
    // The C runtime buffers standard error whole when it is no console (a pipe, a log file):
    // a process that waits or is ended would hold back or lose what it reported. A process
    // started without one (detached) keeps the buffer, where a report fails quietly instead of
    // failing every write.
    const HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
    if (err != nullptr && err != INVALID_HANDLE_VALUE) std::setvbuf(stderr, nullptr, _IONBF, 0);
}

std::vector<std::string> arguments(int argc, char** argv) {
    int count = 0;
    LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (wide == nullptr) return {argv, argv + argc};
    std::vector<std::string> words;
    words.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        words.push_back(base::utf8::from_utf16_lossy(reinterpret_cast<const char16_t*>(wide[i])));
    ::LocalFree(wide);
    return words;
}

}  // namespace platform::startup
