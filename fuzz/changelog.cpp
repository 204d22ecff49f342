// The plugin's change log and the version sentinel: any text reads without failing; every
// section read starts at a heading line that reads as the same version and date; the sections
// between two versions lie between them, oldest first; a plain version written to the sentinel
// reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "hooks/version_changelog.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace vc = hooks::version_changelog;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> lines;
    for (std::size_t start = 0; start <= text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }

    const auto entries = vc::parse_changelog(text);
    for (const auto& entry : entries) {
        FUZZ_CHECK(entry.line >= 1 && entry.line <= lines.size());
        const auto heading = vc::parse_h2(lines[entry.line - 1]);
        FUZZ_CHECK(heading.has_value());
        FUZZ_CHECK(heading->first == entry.version);
        FUZZ_CHECK(heading->second == entry.date);
    }
    if (entries.size() >= 2) {
        const auto low = entries.front().version;
        const auto high = entries.back().version;
        const auto between = vc::sections_between(entries, low, high);
        for (std::size_t i = 0; i < between.size(); ++i) {
            FUZZ_CHECK(low < between[i].get().version && between[i].get().version <= high);
            if (i > 0) FUZZ_CHECK(!(between[i].get().version < between[i - 1].get().version));
        }
    }

    // The sentinel, in a state home of this process's own.
    static const bool home = [] { return ::setenv("KVR_HOME", fuzz::scratch().c_str(), 1) == 0; }();
    FUZZ_CHECK(home);
    const std::string version(text.substr(0, text.find('\n')));
    if (vc::parse_semver_tuple(version)) {
        FUZZ_CHECK(vc::write_sentinel(version).has_value());
        FUZZ_CHECK(vc::read_sentinel() == version);
    }
    return 0;
}
