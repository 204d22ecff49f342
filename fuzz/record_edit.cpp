// The one edit of a perch record: any file either refuses the edit or takes it; an edit changes
// the member it sets, keeps every other member the record had (known or not), and what it wrote
// reads back as the edited record.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "fuzz_check.hpp"
#include "state/perch_record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace pr = state::perch_record;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto path = fuzz::scratch() / "info.json";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    const auto before = pr::info_from_text(text);
    const auto edited = pr::edit_info(path, [](pr::InfoJson& record) {
        record.session_id = "0f0e0d0c-0b0a-4908-8706-050403020100";
        return true;
    });
    FUZZ_CHECK(edited.has_value() == before.has_value());
    if (!before) return 0;
    FUZZ_CHECK(*edited);

    auto want = *before;
    want.session_id = "0f0e0d0c-0b0a-4908-8706-050403020100";
    const auto after = pr::load_info(path);
    FUZZ_CHECK(after.has_value());
    FUZZ_CHECK(*after == want);

    std::ifstream in(path, std::ios::binary);
    const std::string written{std::istreambuf_iterator<char>(in), {}};
    const auto old_json = base::json::parse(text);
    const auto new_json = base::json::parse(written);
    FUZZ_CHECK(new_json && new_json->is_object());
    if (old_json && old_json->is_object())
        for (const auto& [key, value] : old_json->items()) {
            const auto kept = new_json->find(key);
            if (key == "session_id") continue;
            // A known member may be written in its own form; one the type does not know as it was.
            if (want.to_json().find("\"" + key + "\"") != std::string::npos) {
                FUZZ_CHECK(kept != new_json->end());
                continue;
            }
            if (kept != new_json->end()) FUZZ_CHECK(*kept == value);
        }
    return 0;
}
