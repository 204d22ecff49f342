// A Self's transcript and the summariser's excerpt: any file cuts without failing, and the
// excerpt is exactly what reading the transcript forward says it should be: the newest kept
// lines, one after another from the end, until one no longer fits; lines longer than the excerpt
// and lines that are not UTF-8 passed over.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "excerpt_reference.hpp"
#include "fuzz_check.hpp"
#include "live/wrapper/echo_commune.hpp"

namespace {

constexpr std::int64_t kLast = 1713600000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace ec = live::wrapper::echo_commune;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto transcript = fuzz::scratch() / "transcript.jsonl";
    const auto excerpt = fuzz::scratch() / "excerpt.jsonl";
    {
        std::ofstream out(transcript, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    // A small excerpt, so that the cut and the passing over of long lines are reached.
    for (const std::uint64_t max_bytes : {std::uint64_t{64}, std::uint64_t{1024}}) {
        const auto counts = ec::extract_excerpt(transcript, excerpt, kLast, max_bytes);
        FUZZ_CHECK(counts.has_value());
        std::ifstream in(excerpt, std::ios::binary);
        const std::string got{std::istreambuf_iterator<char>(in), {}};
        FUZZ_CHECK(got.size() <= max_bytes);
        FUZZ_CHECK(got == fuzz::expected_excerpt(text, max_bytes, [](std::string_view line) {
                       return ec::keep_line(line, kLast);
                   }));
    }
    return 0;
}
