// The psyche wrapper's hand-off file: any content either reads as a state or is refused, a
// state written back reads the same, and through the file the successor takes exactly what
// its predecessor wrote.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string_view>

#include "fuzz_check.hpp"
#include "state/wrapper_state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace ws = state::wrapper_state;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto file = fuzz::scratch() / "wrapper-state.json";

    // What a file of these bytes gives the successor is what its text parses to.
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    const auto parsed = ws::from_text(text);
    const auto loaded = ws::load_and_delete(file);
    FUZZ_CHECK(loaded == parsed);

    if (!parsed) return 0;
    FUZZ_CHECK(ws::from_text(ws::to_text(*parsed)) == parsed);
    FUZZ_CHECK(ws::write_atomic(file, *parsed).has_value());
    FUZZ_CHECK(ws::load_and_delete(file) == parsed);
    std::error_code ec;
    FUZZ_CHECK(!std::filesystem::exists(file, ec));
    return 0;
}
