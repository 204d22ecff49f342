// A psyche's status record: any file either reads as a status or as none (a file that is not
// UTF-8 or is larger than a record is none), exactly as its text parses; a status read, written
// back and read again is the same; and a status of any text, written, reads back as written.
#include "state/psyche_status.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace ps = state::psyche_status;
    static const bool home = [] {
        return ::setenv("KVR_HOME", (fuzz::scratch() / "home").c_str(), 1) == 0;
    }();
    FUZZ_CHECK(home);
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // A record is a few hundred bytes; larger files are not read at all.
    if (size > 32 * 1024) return 0;
    const auto path = ps::psyche_status_path("fz");
    fuzz::write_file(path, text);
    const auto parsed = ps::PsycheStatus::parse(text);
    const auto read = ps::read_psyche_status("fz");
    if (base::utf8::valid(text))
        FUZZ_CHECK(read == (parsed ? std::optional(*parsed) : std::nullopt));
    else
        FUZZ_CHECK(!read);
    if (parsed) {
        FUZZ_CHECK(ps::PsycheStatus::parse(parsed->to_json()) == *parsed);
        FUZZ_CHECK(ps::write_psyche_status("fz", *parsed).has_value());
        FUZZ_CHECK(ps::read_psyche_status("fz") == *parsed);
    }

    // The input's text as the status a wrapper writes (a session name is UTF-8).
    const std::string name = base::utf8::lossy(text);
    const ps::PsycheStatus status{
        .generation = static_cast<std::uint32_t>(size * 2654435761u),
        .session_name = name,
        .last_started = name.substr(0, base::utf8::floor_char_boundary(name, 40))};
    FUZZ_CHECK(ps::write_psyche_status("fz", status).has_value());
    FUZZ_CHECK(ps::read_psyche_status("fz") == status);
    return 0;
}
