// The project's agent-ids file: any content reads without failing, and what was read, written
// back and read again is the same list.
#include "state/agent_ids.hpp"

#include <cstddef>
#include <cstdint>
#include <fstream>

#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace ids = state::agent_ids;
    const auto file = fuzz::scratch() / "LIVE_AGENT_IDS.json";
    const auto copy = fuzz::scratch() / "copy" / "LIVE_AGENT_IDS.json";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const ids::AgentIds read = ids::read_from(file);
    FUZZ_CHECK(ids::write_to(copy, read).has_value());
    ids::AgentIds expected = read;
    expected.version = 2;  // every write stores version 2
    FUZZ_CHECK(ids::read_from(copy) == expected);
    return 0;
}
