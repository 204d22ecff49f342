// The picker's inputs: a folder name becomes a starter prefix of safe characters only (and stays
// one when cleaned again); a path's last component is one name; a typed name is answered with
// JSON that says the name as typed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "fuzz_check.hpp"
#include "live/pick_spec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace ps = live::pick_spec;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (const auto prefix = ps::sanitize_repo_prefix(text)) {
        FUZZ_CHECK(!prefix->empty() && prefix->size() <= 52);
        for (const char c : *prefix)
            FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '-');
        FUZZ_CHECK(ps::sanitize_repo_prefix(*prefix) == prefix);
    }

    if (const auto last = ps::last_component(text)) {
        FUZZ_CHECK(!last->empty());
        FUZZ_CHECK(last->find('/') == std::string::npos);
        FUZZ_CHECK(*last != "." && *last != "..");
    }

    // A name comes from the command line, which holds only UTF-8 text.
    if (!base::utf8::valid(text)) return 0;
    static const bool home = [] { return ::setenv("KVR_HOME", fuzz::scratch().c_str(), 1) == 0; }();
    FUZZ_CHECK(home);
    const auto spec = ps::build_resolve_spec(text);
    FUZZ_CHECK(spec.kind() == "resolve");
    const auto json = base::json::parse(spec.to_json());
    FUZZ_CHECK(json && json->is_object());
    FUZZ_CHECK(json->dump().find("resolve") != std::string::npos);
    FUZZ_CHECK(std::get<ps::Resolve>(spec.value).name == text);
    return 0;
}
