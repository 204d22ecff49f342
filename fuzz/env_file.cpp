// Claude Code's environment file: any text reads without failing, and a ZIB line written after
// it (on a line of its own, as the session start appends) reads back as the value written.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "hooks/session_start.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace ss = hooks::session_start;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)ss::parse_zib_from_env_file(text);

    // The value: the input's first line (a program path has no line break).
    const std::string_view value = text.substr(0, text.find_first_of("\r\n"));
    std::string file(text);
    if (!file.empty() && file.back() != '\n') file += '\n';
    file += ss::env_line("ZIB", value) + ss::env_line("LIVE", std::string(value) + " live");
    FUZZ_CHECK(ss::parse_zib_from_env_file(file) == std::string(value));
    return 0;
}
