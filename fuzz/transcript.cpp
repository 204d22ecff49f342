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
#include <vector>

#include "base/utf8.hpp"
#include "fuzz_check.hpp"
#include "live/wrapper/echo_commune.hpp"

namespace {

constexpr std::int64_t kLast = 1713600000;

std::string expected_excerpt(std::string_view text, std::uint64_t max_bytes) {
    std::vector<std::string_view> lines;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    std::vector<std::string_view> kept;
    std::uint64_t room = max_bytes;
    for (auto it = lines.rbegin(); it != lines.rend() && room > 0; ++it) {
        if (it->size() > max_bytes || !base::utf8::valid(*it)) continue;
        if (!live::wrapper::echo_commune::keep_line(*it, kLast)) continue;
        if (it->size() + 1 > room) break;
        room -= it->size() + 1;
        kept.push_back(*it);
    }
    std::string out;
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) out += std::string(*it) + "\n";
    return out;
}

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
        FUZZ_CHECK(got == expected_excerpt(text, max_bytes));
    }
    return 0;
}
