// The process's own (wide) environment block, which is what children inherit and what
// SetEnvironmentVariableW and the C runtime's _wputenv both change; names are case-blind.
#include <windows.h>

#include "base/utf8.hpp"
#include "platform/env.hpp"

namespace platform::env {

std::optional<RawValue> lookup(const char* name) {
    const std::u16string wide_name = base::utf8::to_utf16(name);
    const auto* wname = reinterpret_cast<const wchar_t*>(wide_name.c_str());
    std::wstring value(128, L'\0');
    for (;;) {
        ::SetLastError(ERROR_SUCCESS);
        const DWORD n =
            ::GetEnvironmentVariableW(wname, value.data(), static_cast<DWORD>(value.size()));
        // 0 is both "absent" and "empty": only the error tells them apart.
        if (n == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return RawValue{};
        }
        // Too small: n is the size needed, the terminating NUL included.
        if (n >= value.size()) {
            value.resize(n);
            continue;
        }
        value.resize(n);
        break;
    }
    const std::u16string_view units(reinterpret_cast<const char16_t*>(value.data()), value.size());
    if (auto text = base::utf8::from_utf16(units)) return RawValue{std::move(*text)};
    return RawValue{base::utf8::from_utf16_lossy(units), false};
}

std::vector<std::pair<std::string, std::string>> snapshot() {
    std::vector<std::pair<std::string, std::string>> out;
    wchar_t* block = ::GetEnvironmentStringsW();
    if (block == nullptr) return out;
    // "name=value" entries, each ended by a NUL, the block by an empty entry. Names of the
    // hidden per-drive entries begin with "=" ("=C:=C:\\work"): the separator is searched
    // after the first character.
    for (const wchar_t* e = block; *e != L'\0'; e += std::wcslen(e) + 1) {
        const std::u16string_view entry(reinterpret_cast<const char16_t*>(e), std::wcslen(e));
        const std::size_t eq = entry.find(u'=', 1);
        if (eq == std::u16string_view::npos) continue;
        out.emplace_back(base::utf8::from_utf16_lossy(entry.substr(0, eq)),
                         base::utf8::from_utf16_lossy(entry.substr(eq + 1)));
    }
    ::FreeEnvironmentStringsW(block);
    return out;
}

}  // namespace platform::env
