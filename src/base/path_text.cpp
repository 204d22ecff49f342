/*
 * Converts between std::filesystem::path and UTF-8 text. Each direction is a template on the
 * path's native character, fixed by NativeChar: a narrow path passes its bytes through, and a wide
 * one goes through base::utf8's UTF-16 conversions. to_forward_slash chains to_utf8 into
 * to_forward_slash_text.
 */
#include "base/path_text.hpp"

#include <type_traits>

#include "base/utf8.hpp"

namespace base::path_text {
namespace {

// Templates, so that only the branch of this platform's native character is ever compiled.
template <typename Char>
std::basic_string<Char> native_from_utf8(std::string_view text) {
    if constexpr (std::is_same_v<Char, char>) {
        return std::string(text);
    } else {
        // to_utf16 runs the text through lossy first, and each resulting UTF-16 unit is then
        // widened one by one into Char.
        const std::u16string wide = base::utf8::to_utf16(text);
        return std::basic_string<Char>(wide.begin(), wide.end());
    }
}

template <typename Char>
std::string utf8_from_native(const std::basic_string<Char>& native) {
    if constexpr (std::is_same_v<Char, char>) {
        return native;
    } else {
        return base::utf8::from_utf16_lossy(std::u16string(native.begin(), native.end()));
    }
}

using NativeChar = std::filesystem::path::value_type;

}  // namespace

std::filesystem::path from_utf8(std::string_view text) {
    return std::filesystem::path(native_from_utf8<NativeChar>(text));
}

std::string to_utf8(const std::filesystem::path& path) {
    return utf8_from_native<NativeChar>(path.native());
}

std::string to_forward_slash_text(std::string_view text) {
    // lossy comes first, so the result is valid UTF-8. The prefix test runs after the swap, so
    // \\?\C:\x becomes //?/C:/x and then C:/x.
    std::string out = utf8::lossy(text);
    for (char& c : out)
        if (c == '\\') c = '/';
    if (out.starts_with("//?/")) out.erase(0, 4);
    return out;
}

std::string to_forward_slash(const std::filesystem::path& path) {
    return to_forward_slash_text(to_utf8(path));
}

}  // namespace base::path_text
