// A live agent's context file. The input is cut at its first NUL into the file's old text and
// a summary (then also a drop file's text). Saving keeps one status section holding the whole
// summary and leaves the rest in place, saving again changes nothing, the pulse-log cut never
// cuts into the status, and a pending section written to the file reads back from it, its
// heading lines escaped so that none passes for one of the file's own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "fuzz_check.hpp"
#include "live/context.hpp"

namespace {

namespace fs = std::filesystem;

std::size_t status_headings(std::string_view text) {
    std::size_t n = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto nl = text.find('\n', pos);
        const auto line = text.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
        if (base::utf8::trim_end(line) == "## Status") ++n;
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return n;
}

// A line that reads as a section heading: "##" alone or followed by a blank.
bool heading_line(std::string_view line) {
    return line.starts_with("##") && (line.size() == 2 || line[2] == ' ' || line[2] == '\t' ||
                                      line[2] == '\r' || line[2] == '\n');
}

std::string escaped_headings(std::string_view text) {
    std::string out;
    for (std::size_t pos = 0; pos < text.size();) {
        const auto nl = text.find('\n', pos);
        const std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
        if (heading_line(text.substr(pos, end - pos))) out += '\\';
        out += text.substr(pos, end - pos);
        pos = end;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace live::context;
    static const bool home = [] {
        return ::setenv("KVR_HOME", (fuzz::scratch() / "home").c_str(), 1) == 0;
    }();
    FUZZ_CHECK(home);
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto cut = input.find('\0');
    const std::string_view old = input.substr(0, cut);
    const std::string_view summary = cut == std::string_view::npos ? "" : input.substr(cut + 1);

    const std::string stripped = strip_pulse_log(old);
    FUZZ_CHECK(strip_pulse_log(stripped) == stripped);
    FUZZ_CHECK(!find_pulse_log(stripped));

    if (!base::utf8::trim(summary).empty()) {
        const std::string saved = saved_text(old, summary);
        FUZZ_CHECK(saved_text(saved, summary) == saved);
        const std::string injected = strip_pulse_log(saved);
        FUZZ_CHECK(status_headings(injected) == 1);
        // Every word of the summary reaches a resumed session.
        for (const auto word : base::utf8::split_white_space(summary))
            FUZZ_CHECK(injected.find(word) != std::string::npos);
        if (const auto log = find_pulse_log(old))
            FUZZ_CHECK(saved.ends_with(std::string(base::utf8::trim_end(old.substr(*log))) + "\n"));
    }

    // The summary as a commune drop, folded into a context file holding the old text.
    const fs::path project = fuzz::scratch() / "project";
    const fs::path drop = project / ".claude" / "f-commune.md";
    fuzz::write_file(context_file("f"), old);
    fuzz::write_file(drop, summary);
    std::string payload(old);
    const bool appended = append_pending_sections(payload, project, "f");
    FUZZ_CHECK(appended == base::utf8::valid(summary));
    std::error_code ec;
    FUZZ_CHECK(fs::exists(drop, ec) != appended);
    if (appended) {
        // The drop's text, every line of it that would read as a section heading escaped.
        const std::string body = escaped_headings(summary);
        const std::string file = fuzz::read_file(context_file("f"));
        FUZZ_CHECK(file.find(body) != std::string::npos);
        FUZZ_CHECK(payload.find(body) != std::string::npos);
        FUZZ_CHECK(file.find("\n## Pending Commune (written ") != std::string::npos);
        // Before the pulse log, which stays last.
        if (const auto log = find_pulse_log(file))
            FUZZ_CHECK(file.find("\n## Pending Commune (written ") < *log);
    }
    fs::remove(drop, ec);
    return 0;
}
