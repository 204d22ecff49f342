// The stored context a resumed live session is given, cut to fit what the host shows of a
// hook. The input is a context file made from its pieces (expand.hpp) and, after a piece
// "\0\0", a memory-format file. The re-orientation fits the budget; it holds the context whole,
// or its start (cut at a line's end where one fits, else between two characters) and the line
// that names the file holding it whole, and no further line of the context would have fitted.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "base/utf8.hpp"
#include "expand.hpp"
#include "fuzz_check.hpp"
#include "hooks/resume.hpp"
#include "live/context.hpp"

namespace {

namespace fs = std::filesystem;

constexpr char kId[] = "ctx";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace resume = hooks::resume;
    static const bool home = [] {
        fs::create_directories(fuzz::scratch() / "project");
        return ::setenv("KVR_HOME", (fuzz::scratch() / "home").c_str(), 1) == 0;
    }();
    FUZZ_CHECK(home);
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto split = input.find(std::string_view("\0\0", 2));
    fuzz::write_file(live::context::context_file(kId),
                     fuzz::expand_pieces(input.substr(0, split), 40'000));
    std::error_code ec;
    fs::remove(live::context::memformat_file(kId), ec);
    if (split != std::string_view::npos)
        fuzz::write_file(live::context::memformat_file(kId), input.substr(split + 2));

    // No project drop files: the current folder is one of the run's own.
    const auto [payload, shown] = [&] {
        const fuzz::InFolder in_project(fuzz::scratch() / "project");
        return std::pair(live::context::download_payload_for_injection(kId),
                         resume::reorientation_context(kId, true));
    }();
    FUZZ_CHECK(shown.size() <= resume::HOST_OUTPUT_BUDGET);
    if (!payload) {
        FUZZ_CHECK(shown.find("<psyche-context") == std::string::npos);
        return 0;
    }
    std::string_view context = *payload;
    while (!context.empty() && std::isspace(static_cast<unsigned char>(context.back())))
        context.remove_suffix(1);

    const std::string open = std::string("<psyche-context id=\"") + kId + "\">\n";
    const std::string close = "</psyche-context>\n";
    const auto at = shown.find(open);
    const auto end = shown.rfind(close);
    FUZZ_CHECK(at != std::string::npos && end != std::string::npos && at + open.size() <= end);
    const std::string_view got =
        std::string_view(shown).substr(at + open.size(), end - at - open.size());
    if (got == context) return 0;

    const std::string pointer =
        "[The context is cut here to fit the session start; the whole of it is in " +
        base::utf8::printable(live::context::context_file(kId).string()) + "]";
    FUZZ_CHECK(got.ends_with(pointer));
    const std::string_view kept = got.substr(0, got.size() - pointer.size());
    FUZZ_CHECK(kept.empty() || kept.back() == '\n');
    if (context.starts_with(kept)) {
        // Cut at a line's end: the next line would not have fitted (the cut keeps one byte for
        // a line end of its own).
        const auto next_end = context.find('\n', kept.size());
        const std::size_t next = next_end == std::string_view::npos ? context.size() - kept.size()
                                                                    : next_end + 1 - kept.size();
        FUZZ_CHECK(shown.size() + next + 1 > resume::HOST_OUTPUT_BUDGET);
    } else {
        // No line end fits: cut between two characters, within the first line.
        const std::string_view start = kept.substr(0, kept.size() - 1);
        FUZZ_CHECK(context.starts_with(start) && start.size() < context.size());
        FUZZ_CHECK(start.find('\n') == std::string_view::npos);
        FUZZ_CHECK((static_cast<unsigned char>(context[start.size()]) & 0xC0) != 0x80);
        // Not even the rest of the first line and its end would have fitted.
        const auto first_end = context.find('\n');
        const std::size_t line =
            first_end == std::string_view::npos ? context.size() : first_end + 1;
        FUZZ_CHECK(shown.size() - start.size() + line > resume::HOST_OUTPUT_BUDGET);
    }
    return 0;
}
