// Claude Code's hook payload: any text reads without failing; a step that reads fewer keys never
// gets other values than one reading more; what was read, written back as a payload, reads the
// same; a session id handed out is one a perch or a file name can take.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/session_id.hpp"
#include "fuzz_check.hpp"
#include "hooks/payload.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace payload = hooks::payload;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto read = payload::Payload::parse(text);
    const std::vector<std::string_view> keys{"session_id", "source", "agent_type", "agent_id",
                                             "transcript_path"};
    const auto values = read.texts(keys);
    base::json::Value back = base::json::Value::object();
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (!values[i]) continue;
        FUZZ_CHECK(read.has(keys[i]));
        FUZZ_CHECK(read.texts({keys[i]})[0] == values[i]);
        back[std::string(keys[i])] = *values[i];
    }
    FUZZ_CHECK(payload::Payload::parse(base::json::dump(back)).texts(keys) == values);

    for (const bool shape : {true, false}) {
        const auto ref = payload::session_ref(read, shape);
        FUZZ_CHECK(!(ref.id && ref.refused));
        if (!ref.id) continue;
        FUZZ_CHECK(!ref.id->empty());
        for (const unsigned char c : *ref.id) FUZZ_CHECK(c >= 0x20 && c != 0x7f);
        if (shape) FUZZ_CHECK(base::session_id::is_session_id(*ref.id));
    }
    return 0;
}
