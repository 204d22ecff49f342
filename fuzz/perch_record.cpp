// The perch record (info.json): any text either reads as a record or is refused, and a record
// written back reads as the same record.
#include "state/perch_record.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using state::perch_record::InfoJson;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto record = InfoJson::parse(text);
    if (!record) return 0;
    const auto again = InfoJson::parse(record->to_json());
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *record);
    return 0;
}
