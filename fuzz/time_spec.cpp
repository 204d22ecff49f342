// The alarm time grammar, in a zone with clock changes: every text gives an instant or an
// error text, and an accepted instant can be shown as a due time.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "base/time.hpp"
#include "cmd/new_alarm_time.hpp"
#include "fuzz_check.hpp"
#include "platform/local_time.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ::setenv("TZ", "America/Los_Angeles", 1);
    ::tzset();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace na = cmd::new_alarm;
    const std::string_view spec(reinterpret_cast<const char*>(data), size);
    if (const auto epoch = na::parse_time_spec(spec))
        FUZZ_CHECK(platform::local_time::format_local_iso_offset(*epoch).has_value());
    else
        FUZZ_CHECK(!epoch.error().empty());
    if (const auto secs = na::parse_relative_spec(spec); !secs) FUZZ_CHECK(!secs.error().empty());
    if (const auto at = na::parse_absolute_spec(spec); !at) FUZZ_CHECK(!at.error().empty());
    return 0;
}
