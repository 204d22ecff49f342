// What the wrapper reads in a claude run's output: the answer of the run's JSON document, the
// psyche's markers and the summariser's briefs. Any text is read without failing, the markers
// are those a plain reading finds (in the same order), and each marker's text is a piece of
// the answer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.hpp"
#include "fuzz_check.hpp"
#include "live/wrapper/claude.hpp"
#include "live/wrapper/echo_commune.hpp"

namespace {

using live::wrapper::claude::Marker;

bool word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

// The markers as the plain definition reads them: each opening, its first closing after it.
std::vector<Marker> plain_reading(std::string_view answer) {
    std::vector<Marker> out;
    const std::string low = base::ascii::lower(answer);
    std::size_t at = 0;
    while ((at = low.find("<zib:", at)) != std::string::npos) {
        std::size_t end = at + 5;
        while (end < low.size() && word_char(low[end])) ++end;
        if (end == at + 5 || end >= low.size() || low[end] != '>') {
            at += 5;
            continue;
        }
        const std::string name = low.substr(at + 5, end - at - 5);
        const std::string closing = "</zib:" + name + ">";
        const std::size_t close = low.find(closing, end + 1);
        if (close == std::string::npos) {
            at = end + 1;
            continue;
        }
        const std::string type = name == "reply" ? "REPLY"
                                 : name == "notify"
                                     ? "NOTIFY"
                                     : std::string(answer.substr(at + 5, name.size()));
        out.push_back({type, std::string(answer.substr(end + 1, close - end - 1))});
        at = close + closing.size();
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const auto markers = live::wrapper::claude::parse_markers(text);
    if (size <= 8192) FUZZ_CHECK(markers == plain_reading(text));
    for (const auto& marker : markers) {
        FUZZ_CHECK(!marker.type.empty());
        FUZZ_CHECK(text.find(marker.content) != std::string_view::npos);
    }

    for (const auto& brief : live::wrapper::echo_commune::brief_contents(text)) {
        FUZZ_CHECK(text.find(brief) != std::string_view::npos);
        if (!brief.empty()) {
            FUZZ_CHECK(brief.front() != ' ' && brief.front() != '\n');
            FUZZ_CHECK(brief.back() != ' ' && brief.back() != '\n');
        }
    }

    if (const auto answer = live::wrapper::claude::answer_from_output(text))
        FUZZ_CHECK(answer->find_first_not_of(" \t\r\n\v\f") != std::string::npos);
    (void)live::wrapper::echo_commune::answer_text(text);
    return 0;
}
