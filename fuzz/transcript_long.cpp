// Transcripts longer than the summariser's read block, made from the input's pieces (expand.hpp,
// 400 kB at most), so that lines run across the blocks the transcript is read in from its
// end, lines longer than the excerpt occur, and the 256 KiB excerpt itself fills. The excerpt
// is exactly what reading the transcript forward says it should be.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "excerpt_reference.hpp"
#include "expand.hpp"
#include "fuzz_check.hpp"
#include "live/wrapper/echo_commune.hpp"

namespace {

constexpr std::int64_t kLast = 1713600000;
constexpr std::size_t kMaxTranscript = 400'000;
// Each line the summariser looks at is read as JSON: more lines would only make a run slow.
constexpr std::size_t kMaxLines = 1'000;

// The text up to the end of its kMaxLines-th line.
std::string_view first_lines(std::string_view text) {
    std::size_t at = 0;
    for (std::size_t n = 0; n < kMaxLines; ++n) {
        at = text.find('\n', at);
        if (at == std::string_view::npos) return text;
        ++at;
    }
    return text.substr(0, at);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace ec = live::wrapper::echo_commune;
    const std::string expanded = fuzz::expand_pieces(
        std::string_view(reinterpret_cast<const char*>(data), size), kMaxTranscript);
    const std::string_view text = first_lines(expanded);
    // Whether a line is kept, asked once per line for both excerpt sizes.
    std::map<const char*, bool> kept;
    const auto keep = [&](std::string_view line) {
        const auto [it, fresh] = kept.emplace(line.data(), false);
        if (fresh) it->second = ec::keep_line(line, kLast);
        return it->second;
    };
    const auto transcript = fuzz::scratch() / "transcript.jsonl";
    const auto excerpt = fuzz::scratch() / "excerpt.jsonl";
    fuzz::write_file(transcript, text);
    // The summariser's own size, and one that is no multiple of the block.
    for (const std::uint64_t max_bytes : {ec::kMaxExcerptBytes, std::uint64_t{100'003}}) {
        const auto counts = ec::extract_excerpt(transcript, excerpt, kLast, max_bytes);
        FUZZ_CHECK(counts.has_value());
        const std::string got = fuzz::read_file(excerpt);
        FUZZ_CHECK(got.size() <= max_bytes);
        FUZZ_CHECK(counts->bytes == got.size());
        FUZZ_CHECK(got == fuzz::expected_excerpt(text, max_bytes, keep));
    }
    return 0;
}
