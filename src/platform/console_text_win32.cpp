/*
 * Turns piped console text on Windows into UTF-8 with LF line ends. Input that is not valid UTF-8
 * is first decoded in the console's code page through UTF-16.
 */
#include <windows.h>

#include "base/utf8.hpp"
#include "platform/console_text.hpp"

namespace platform::console_text {

namespace {

// The bytes read in the code page `page`, as UTF-8.
std::string decoded(const std::string& bytes, UINT page) {
    if (bytes.empty()) return bytes;
    const int size = static_cast<int>(bytes.size());
    const int n = ::MultiByteToWideChar(page, 0, bytes.data(), size, nullptr, 0);
    // When the size query fails, the bytes are returned as they were read.
    if (n <= 0) return bytes;
    std::u16string wide(static_cast<std::size_t>(n), u'\0');
    ::MultiByteToWideChar(page, 0, bytes.data(), size, reinterpret_cast<wchar_t*>(wide.data()), n);
    return base::utf8::from_utf16_lossy(wide);
}

}  // namespace

std::string from_console(std::string bytes) {
    if (!base::utf8::valid(bytes)) {
        const UINT page = ::GetConsoleOutputCP();
        // A GetConsoleOutputCP result of 0 falls back to the OEM code page.
        bytes = decoded(bytes, page != 0 ? page : ::GetOEMCP());
    }
    std::string text;
    text.reserve(bytes.size());
    // Only a CR directly before an LF is dropped: "a\r\nb\r" becomes "a\nb\r".
    for (std::size_t i = 0; i < bytes.size(); ++i)
        if (!(bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n'))
            text.push_back(bytes[i]);
    return text;
}

}  // namespace platform::console_text
