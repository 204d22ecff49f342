// Claude Code's settings file: any text reads without failing; the sync's edit sets env.ZIB and
// env.LIVE, keeps every other member, and applied again to what it wrote changes nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "fuzz_check.hpp"
#include "hooks/session_start.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace ss = hooks::session_start;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    constexpr std::string_view zib = "/opt/z \"ib\" \xc3\xa9\\bin";
    const std::string live = std::string(zib) + " live";
    const auto before = base::json::parse(text);
    if (!before) return 0;
    const auto edited = ss::settings_update_doc(*before, zib, live);
    if (!edited) return 0;
    FUZZ_CHECK(before->is_object());
    // Read back from the text the sync writes.
    const auto after = base::json::parse(base::json::dump_indented(*edited));
    FUZZ_CHECK(after && after->is_object());
    FUZZ_CHECK((*after)["env"]["ZIB"] == std::string(zib));
    FUZZ_CHECK((*after)["env"]["LIVE"] == live);
    for (const auto& [key, value] : before->items()) {
        FUZZ_CHECK(after->contains(key));
        if (key != "env") FUZZ_CHECK((*after)[key] == value);
    }
    if (const auto env = before->find("env"); env != before->end() && env->is_object())
        for (const auto& [key, value] : env->items())
            if (key != "ZIB" && key != "LIVE") FUZZ_CHECK((*after)["env"][key] == value);
    FUZZ_CHECK(!ss::settings_update_doc(*after, zib, live).has_value());
    return 0;
}
