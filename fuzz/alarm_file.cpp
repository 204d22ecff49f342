// The alarm file: any text either reads as a list of alarms or is refused, and a list written
// back reads as the same list.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cmd/new_alarm_store.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace na = cmd::new_alarm;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto entries = na::parse_alarms(text);
    if (!entries) return 0;
    const auto written = na::alarms_text(*entries);
    FUZZ_CHECK(written.has_value());
    FUZZ_CHECK(na::parse_alarms(*written) == entries);
    return 0;
}
